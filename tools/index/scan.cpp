// Looking at one file.
#include "index/scan.h"

#include <cstring>
#include <new>
#include <string_view>
#include <unordered_map>

#include "varnelo_archive.h"

namespace varnelo::tool::index {
namespace {

constexpr char kDigestRefused[] = "cannot compute SHA-256 digests: the system's library refused";

// The reason alone that the archive library gives for a failed open.
std::string OpenReason(int32_t status, const VarneloOpenDetail &detail) {
    // Kept apart from the library's wording so that the stored status equals kStatusNotRegular
    // exactly, which StatusIsFinal compares whole.
    if (status == VARNELO_ARCHIVE_E_NOT_REGULAR) return kStatusNotRegular;
    char text[512];
    size_t length = 0;
    if (varnelo_archive_open_message(status, &detail, nullptr, text, sizeof text, &length) != VARNELO_ARCHIVE_OK)
        return varnelo_archive_strerror(status);
    return std::string(text, length);
}

// True for the opens that say the file is no container (as opposed to one
// that could not be opened or read).
bool NoContainer(int32_t status) {
    // These four codes must match the list in StatusIsFinal: here they keep a failed open out of
    // the row's trouble, there they keep the file from being looked at again.
    return status == VARNELO_ARCHIVE_E_TOO_SHORT || status == VARNELO_ARCHIVE_E_NO_SIGNATURE ||
           status == VARNELO_ARCHIVE_E_TOO_MANY_ITEMS || status == VARNELO_ARCHIVE_E_TABLE_OUTSIDE;
}

// The file name that extract-all gives record `index`; "" when there is
// none.
std::string FileName(const VarneloArchive *archive, uint32_t index) {
    char name[128];
    size_t length = 0;
    int32_t status = varnelo_archive_file_name(archive, index, name, sizeof name, &length);
    if (status == VARNELO_ARCHIVE_OK) return std::string(name, length);
    if (status != VARNELO_ARCHIVE_E_BUFFER) return "";
    // After VARNELO_ARCHIVE_E_BUFFER `length` is taken as the name's full length. The extra byte
    // is for the terminator, and the resize below drops it: a length of 200 asks for 201 bytes and
    // returns 200.
    std::string longer(length + 1, '\0');
    if (varnelo_archive_file_name(archive, index, longer.data(), longer.size(), &length) != VARNELO_ARCHIVE_OK)
        return "";
    longer.resize(length);
    return longer;
}

// Closes an archive on every way out.
struct ArchiveCloser {
    void operator()(VarneloArchive *archive) const { varnelo_archive_close(archive); }
};

} // namespace

bool StatusIsFinal(const std::string &status) {
    if (status == kStatusOk || status == kStatusNotRegular) return true;
    // The reasons why a file is no container, up to their first figure (the
    // rest tells the file's numbers), as the archive library words them.
    static const std::vector<std::string> leads = [] {
        // The texts are made from a zeroed detail, so their figures differ from those of a stored
        // status. Cutting at the first digit leaves the part that both share; a text without
        // digits is kept whole.
        std::vector<std::string> texts;
        for (int32_t s : {VARNELO_ARCHIVE_E_TOO_SHORT, VARNELO_ARCHIVE_E_NO_SIGNATURE,
                          VARNELO_ARCHIVE_E_TOO_MANY_ITEMS, VARNELO_ARCHIVE_E_TABLE_OUTSIDE}) {
            const std::string text = OpenReason(s, VarneloOpenDetail{});
            texts.push_back(text.substr(0, text.find_first_of("0123456789")));
        }
        return texts;
    }();
    // An empty lead would be a prefix of every status and make each failure final, so it is passed
    // over.
    for (const std::string &lead : leads)
        if (!lead.empty() && status.compare(0, lead.size(), lead) == 0) return true;
    return false;
}

// The allocation may throw std::bad_alloc, which Work catches around its scanner.
Scanner::Scanner(size_t buffer_bytes) : buffer_(new uint8_t[buffer_bytes]), buffer_bytes_(buffer_bytes) {}

void Scanner::FileDigest(const WalkedFile &file, const std::atomic<bool> &stop, std::atomic<uint64_t> *progress,
                         ContainerRow *row) {
    if (!sha_.Start()) {
        row->trouble = kDigestRefused;
        return;
    }
    // Tells a refusal by the digest from a failed read, since the callback ends both by returning
    // false and ReadWholeFile then reports only that it did not finish.
    bool refused = false;
    std::string why;
    const bool read = os::ReadWholeFile(
        file.path, buffer_.get(), buffer_bytes_,
        [&](const uint8_t *data, size_t n) {
            if (stop.load()) return false;
            if (!sha_.Add(data, n)) {
                refused = true;
                return false;
            }
            // Both counts grow together: Work adds to the progress only what `hashed` falls short
            // of the job's share.
            row->hashed += n;
            progress->fetch_add(n);
            return true;
        },
        &why);
    if (!read) {
        // An interrupt is checked first, so that a read cut short by it is not told as trouble
        // with the file.
        if (stop.load()) row->stopped = true;
        else row->trouble = refused ? kDigestRefused : why;
        // Ends the digest that Start began; its result covers only part of the file and is
        // dropped.
        sha_.Finish();
        return;
    }
    row->file_sha256 = sha_.Finish();
    if (row->file_sha256.empty()) row->trouble = kDigestRefused;
}

ContainerRow Scanner::Scan(const WalkedFile &file, const ScanWants &wants, const std::atomic<bool> &stop,
                           std::atomic<uint64_t> *progress) {
    ContainerRow row;
    row.path = file.path;
    // Size and time come from the walk, before any byte is read here. If the file changes
    // meanwhile, the next run's walk finds other values than the row's and looks again.
    row.size = file.facts.size;
    row.mtime_ns = file.facts.mtime_ns;
    // Begins as what was asked and is taken back below when a record's digest fails.
    row.sha256 = wants.sha256;
    if (file.facts.kind != os::FileFacts::Kind::kRegular) {
        row.status = kStatusNotRegular;
        return row;
    }
    if (wants.file_digest) {
        // Only an interrupt ends the look here. After any other failure the archive is still
        // opened, and the row goes on with an empty file_sha256 and its trouble set.
        FileDigest(file, stop, progress, &row);
        if (row.stopped) return row;
    }

    VarneloArchive *opened = nullptr;
    VarneloOpenDetail detail{};
    const int32_t status = varnelo_archive_open(file.path.c_str(), &opened, &detail);
    // Takes ownership before the status is checked, so every return below closes the archive; a
    // null pointer is never passed to the closer.
    std::unique_ptr<VarneloArchive, ArchiveCloser> archive(opened);
    if (status != VARNELO_ARCHIVE_OK) {
        row.status = OpenReason(status, detail);
        // A file that is simply no container is an ordinary result and no trouble. A failure
        // already noted by FileDigest stays, as it came first.
        if (!NoContainer(status) && status != VARNELO_ARCHIVE_E_NOT_REGULAR && row.trouble.empty())
            row.trouble = row.status;
        return row;
    }
    VarneloArchiveInfo info{};
    if (varnelo_archive_info(archive.get(), &info) != VARNELO_ARCHIVE_OK) {
        row.status = varnelo_archive_strerror(VARNELO_ARCHIVE_E_READ);
        row.trouble = row.status;
        return row;
    }
    row.container = true;
    row.enciphered = info.enciphered != 0;
    row.itemcount = info.itemcount;
    row.tableoffset = info.itemoffset;
    row.status = kStatusOk;
    row.records.resize(info.itemcount);

    std::unordered_map<std::string, uint32_t> earlier; // the 24 tag bytes: how many records had them
    for (uint32_t i = 0; i < info.itemcount; ++i) {
        VarneloRecord r{};
        if (varnelo_archive_record(archive.get(), i, &r) != VARNELO_ARCHIVE_OK) {
            row.status = varnelo_archive_strerror(VARNELO_ARCHIVE_E_READ);
            row.trouble = row.status;
            // Undoes what was set before the loop, so that the row does not pass for a container
            // with half of its records.
            row.container = false;
            row.records.clear();
            return row;
        }
        RecordRow &out = row.records[i];
        out.index = i;
        std::memcpy(out.maintype, r.maintype, sizeof out.maintype);
        std::memcpy(out.subtype, r.subtype, sizeof out.subtype);
        out.maintype_text = TagText(r.maintype, kMainTypeBytes);
        out.subtype_text = TagText(r.subtype, kSubTypeBytes);
        out.name = FileName(archive.get(), i);
        out.filelen = r.filelen;
        out.storelen = r.storelen;
        out.offset = r.offset;
        out.check = r.check;
        out.held = r.held;
        out.found = r.found;
        // Both parts have fixed lengths and are copied by count, so zero bytes are kept and two
        // different pairs of tags cannot join into one key.
        std::string tags(reinterpret_cast<const char *>(r.maintype), kMainTypeBytes);
        tags.append(reinterpret_cast<const char *>(r.subtype), kSubTypeBytes);
        // The old count is stored before it is raised: three records with the same tags get 0, 1
        // and 2.
        out.occurrence = earlier[tags]++;
    }
    if (!wants.sha256) return row;

    // A digest stands for a record whose filelen bytes are all there and
    // all came.
    for (RecordRow &out : row.records) {
        // A record that is not complete keeps an empty digest, yet row.sha256 stays true, so an
        // unchanged file is not hashed again on its account.
        if (out.check != VARNELO_RECORD_COMPLETE) continue;
        if (!sha_.Start()) {
            row.trouble = kDigestRefused;
            row.sha256 = false;
            return row;
        }
        uint64_t at = 0;
        bool failed = false;
        // A record of length 0 skips the loop and gets the digest of no bytes. `at` is 64 bits
        // wide, so adding to it cannot wrap at the limit of the 32-bit filelen.
        while (at < out.filelen) {
            if (stop.load()) {
                row.stopped = true;
                sha_.Finish();
                return row;
            }
            size_t count = 0;
            VarneloFailure failure = VARNELO_FAILURE_INIT;
            const int32_t read = varnelo_archive_read_ex(archive.get(), out.index, at, buffer_.get(), buffer_bytes_,
                                                         &count, &failure);
            // A read that succeeds with no bytes counts as a failure too; `at` would not advance
            // and the loop would not end.
            if (read != VARNELO_ARCHIVE_OK || count == 0) {
                // Only the first failure is told, though later records are still tried.
                if (row.trouble.empty()) {
                    row.trouble = "cannot read record " + std::to_string(out.index) + " ('" + out.name + "'): ";
                    row.trouble += failure.message[0] != '\0' ? failure.message : varnelo_archive_strerror(read);
                }
                failed = true;
                break;
            }
            if (!sha_.Add(buffer_.get(), count)) {
                row.trouble = kDigestRefused;
                failed = true;
                break;
            }
            at += count;
            row.hashed += count;
            progress->fetch_add(count);
        }
        // Called after a failure as well, so that this digest is ended before the next record
        // starts its own.
        std::string digest = sha_.Finish();
        if (failed) {
            // Not every digest was taken: a later run with --sha256 tries again.
            row.sha256 = false;
            continue;
        }
        if (digest.empty()) {
            row.trouble = kDigestRefused;
            row.sha256 = false;
            continue;
        }
        // Reached only when every byte was read and hashed; otherwise the record's sha256 stays
        // empty.
        out.sha256 = std::move(digest);
    }
    return row;
}

} // namespace varnelo::tool::index
