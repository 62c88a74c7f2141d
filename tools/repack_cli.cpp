// Helpers of unpack, pack and replace (repack_cli.h).
#include "repack_cli.h"

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>

#include "catalogue.h"
#include "os.h"
#include "output.h"

namespace varnelo::tool {
namespace {

// Serves both as the block size for holes and as the length of the zero buffers below.
constexpr size_t kHoleBytes = 65536;

} // namespace

int OpenArchive(const char *path, const char *name, VarneloArchive **archive) {
    OpenFailure failure;
    if (OpenArchiveFile(path, archive, &failure)) return kOk;
    return TellOpenFailure(failure, name);
}

std::string RecordTagsText(const repack::RecordEntry &record) {
    return Quoted(record.maintype, sizeof record.maintype) + " " + Quoted(record.subtype, sizeof record.subtype);
}

void TellPlaced(const Options &opt, const VarneloWriter *writer, const repack::Manifest &manifest,
                const std::vector<repack::ItemSource> &items) {
    if (!opt.verbose) return;
    // items may be shorter than the manifest; records beyond its end are told without the changed
    // note.
    for (uint32_t i = 0; i < manifest.records.size(); ++i) {
        uint32_t offset = 0, filelen = 0;
        // A record whose place the writer does not give is left out, and the rest are still told.
        if (varnelo_writer_placed(writer, i, &offset, nullptr, &filelen) != VARNELO_ARCHIVE_OK) continue;
        // Holds 0x, eight digits and the NUL, enough for any 32-bit offset.
        char at[16];
        std::snprintf(at, sizeof at, "0x%08" PRIx32, offset);
        std::fprintf(stderr, "record %" PRIu32 " (%s): %s at %s%s\n", i,
                     RecordTagsText(manifest.records[i]).c_str(), Counted(filelen, "byte", "bytes").c_str(), at,
                     i < items.size() && items[i].changed ? ", changed" : "");
    }
}

bool ToStdout(const Options &opt) {
    return std::strcmp(opt.output, "-") == 0 || varnelo_output_stream_of(opt.output) == 1;
}

int RefuseTerminal(const Options &opt) {
    if (opt.output == nullptr || opt.force || !ToStdout(opt) || !os::StdoutIsTerminal()) return kOk;
    return Fail(kCannotWrite, "a container is not written to a terminal: use -o FILE, or --force");
}

std::string OutputName(const Options &opt) {
    if (ToStdout(opt)) return "standard output";
    std::string name = "'";
    name += opt.output;
    name += '\'';
    return name;
}

namespace {

// The system's code of the write that standard output refused; 0 while none.
int g_stdout_error = 0;

// The writer's sink onto standard output; holes are written as zeros.
// Returns 0; 1 once a write fails, its code kept in g_stdout_error.
int32_t ToStandardOutput(void *, uint64_t, const void *data, size_t length) {
    static const uint8_t kZeros[kHoleBytes] = {};
    if (data != nullptr) {
        if (std::fwrite(data, 1, length, stdout) == length) return 0;
        g_stdout_error = errno != 0 ? errno : EIO;
        return 1;
    }
    for (size_t done = 0; done < length;) {
        const size_t n = length - done < kHoleBytes ? length - done : kHoleBytes;
        if (std::fwrite(kZeros, 1, n, stdout) != n) {
            g_stdout_error = errno != 0 ? errno : EIO;
            return 1;
        }
        done += n;
    }
    return 0;
}

} // namespace

int CreateWriter(const Options &opt, uint32_t flags, Writer *owner) {
    int32_t status;
    VarneloFailure failure = VARNELO_FAILURE_INIT;
    VarneloWriter *made = nullptr;
    VarneloWriter **writer = &made;
    if (ToStdout(opt)) {
        status = varnelo_writer_create_sink(&ToStandardOutput, nullptr, flags & VARNELO_WRITE_ENCIPHERED, writer);
        std::snprintf(failure.message, sizeof failure.message, "%s", varnelo_archive_strerror(status));
    } else {
        os::SweepBeside(opt.output);
        // The reason is the system's when the target cannot be looked at
        // (a path through a file, a folder that cannot be searched).
        status = varnelo_writer_create_ex(opt.output, flags, writer, &failure);
        if (status == VARNELO_ARCHIVE_E_EXISTS)
            return Fail(kCannotWrite, "'%s' exists; nothing was written: --force replaces it", opt.output);
    }
    if (status != VARNELO_ARCHIVE_OK)
        return Fail(kCannotWrite, "cannot write %s: %s", OutputName(opt).c_str(), failure.message);
    owner->reset(made);
    return kOk;
}

int WriterFailed(const Options &opt, int32_t status, const std::string &why) {
    // A name taken while the container was written: told as a name taken
    // before it.
    if (status == VARNELO_ARCHIVE_E_EXISTS && !ToStdout(opt))
        return Fail(kCannotWrite, "'%s' exists; nothing was written: --force replaces it", opt.output);
    // Standard output refused a write: told as a refused last flush is.
    if (status == VARNELO_ARCHIVE_E_STOPPED && ToStdout(opt) && g_stdout_error != 0)
        return Fail(kCannotWrite, "cannot write the output: %s", std::strerror(g_stdout_error));
    // The output refused at its open (a link of another user's on the way):
    // the writer's words already name it, as every command's do.
    if (!ToStdout(opt) && why.rfind(std::string("cannot write '") + opt.output + "': ", 0) == 0)
        return Fail(WriterExit(status), "%s", why.c_str());
    return Fail(WriterExit(status), "cannot make %s: %s", OutputName(opt).c_str(), why.c_str());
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
        // A long may have 32 bits, so each seek is held to 1 GiB: a gap of 2.5 GiB takes three.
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
        // Cuts the data at multiples of 64 KiB of the output. At position 65530 with 100 bytes to
        // write, the pieces are 6 and 94.
        const size_t to_edge = kHoleBytes - static_cast<size_t>(position_ % kHoleBytes);
        const size_t n = to_edge < length - i ? to_edge : length - i;
        static const uint8_t kZeros[kHoleBytes] = {};
        // True for a whole aligned block that lies within one call; zeros split between two calls
        // are written as data. Testing the first byte spares a block that starts with something
        // else the full comparison.
        const bool zero = n == kHoleBytes && data[i] == 0 && std::memcmp(data + i, kZeros, n) == 0;
        if (zero) {
            pending_ += n;
        } else {
            // The gap before this piece has to be passed first, or the data would land too early
            // in the file.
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
    // A final hole of 65536 bytes becomes a seek of 65535 and one zero byte, since a seek alone
    // does not lengthen a file.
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
