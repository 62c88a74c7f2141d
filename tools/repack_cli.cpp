// Helpers of unpack, pack and replace (repack_cli.h).
#include "repack_cli.h"

#include <cerrno>
#include <cstring>

#include "catalogue.h"
#include "os.h"

namespace varnelo::tool {
namespace {

constexpr size_t kHoleBytes = 65536;

} // namespace

int OpenArchive(const char *path, VarneloArchive **archive) {
    VarneloOpenDetail d;
    const int32_t status = varnelo_archive_open(path, archive, &d);
    if (status == VARNELO_ARCHIVE_OK) return kOk;
    OpenFailure f;
    f.have = d.filesize;
    f.at = d.tableoffset;
    f.need = d.tablebytes;
    f.count = d.itemcount;
    int code = kNotContainer;
    switch (status) {
    case VARNELO_ARCHIVE_E_CANNOT_OPEN:
        f.kind = OpenFailure::kCannotOpen;
        if (os::CanOpenForReading(path, &f.why)) f.why = varnelo_archive_strerror(status);
        code = kCannotOpen;
        break;
    case VARNELO_ARCHIVE_E_NOT_REGULAR:
        f.kind = OpenFailure::kCannotOpen;
        f.why = "it is not a regular file";
        code = kCannotOpen;
        break;
    case VARNELO_ARCHIVE_E_TOO_SHORT: f.kind = OpenFailure::kTooShort; break;
    case VARNELO_ARCHIVE_E_NO_SIGNATURE: f.kind = OpenFailure::kNoSignature; break;
    case VARNELO_ARCHIVE_E_TOO_MANY_ITEMS: f.kind = OpenFailure::kTooManyItems; break;
    case VARNELO_ARCHIVE_E_TABLE_OUTSIDE: f.kind = OpenFailure::kTableOutside; break;
    case VARNELO_ARCHIVE_E_NO_MEMORY:
        f.kind = OpenFailure::kNoMemory;
        code = kFailure;
        break;
    default:
        f.kind = OpenFailure::kUnreadable;
        f.why = varnelo_archive_strerror(status);
        code = kCannotOpen;
        break;
    }
    return Fail(code, "%s", Describe(f, path).c_str());
}

std::string RecordTagsText(const uint8_t *record) {
    return Quoted(record + 8, 8) + " " + Quoted(record + 16, 16);
}

int WriterExit(int32_t status) {
    switch (status) {
    case VARNELO_ARCHIVE_E_SOURCE:
    case VARNELO_ARCHIVE_E_NOT_REGULAR:
        return kCannotOpen;
    case VARNELO_ARCHIVE_E_EXISTS:
    case VARNELO_ARCHIVE_E_WRITE:
    case VARNELO_ARCHIVE_E_STOPPED:
        return kCannotWrite;
    default:
        return kFailure;
    }
}

bool HoleWriter::Skip(std::string *why) {
    while (pending_ > 0) {
        const long step = pending_ > (uint64_t{1} << 30) ? 1L << 30 : static_cast<long>(pending_);
        if (std::fseek(stream_, step, SEEK_CUR) != 0) {
            *why = std::strerror(errno);
            failed_ = true;
            return false;
        }
        pending_ -= static_cast<uint64_t>(step);
    }
    return true;
}

bool HoleWriter::Write(const uint8_t *data, size_t length, std::string *why) {
    size_t i = 0;
    while (i < length) {
        const size_t to_edge = kHoleBytes - static_cast<size_t>(position_ % kHoleBytes);
        const size_t n = to_edge < length - i ? to_edge : length - i;
        static const uint8_t kZeros[kHoleBytes] = {};
        const bool zero = n == kHoleBytes && data[i] == 0 && std::memcmp(data + i, kZeros, n) == 0;
        if (zero) {
            pending_ += n;
        } else {
            if (!Skip(why)) return false;
            if (std::fwrite(data + i, 1, n, stream_) != n) {
                *why = std::strerror(errno);
                failed_ = true;
                return false;
            }
        }
        position_ += n;
        i += n;
    }
    return true;
}

// A file that ends in a hole gets its last byte written, so that it has its
// full length.
bool HoleWriter::Finish(std::string *why) {
    if (pending_ == 0) return true;
    --pending_;
    if (!Skip(why)) return false;
    if (std::fputc(0, stream_) == EOF) {
        *why = std::strerror(errno);
        failed_ = true;
        return false;
    }
    return true;
}

} // namespace varnelo::tool
