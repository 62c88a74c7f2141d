// The catalogue over the archive library; stored extents, overlaps and the
// texts of a failed open.
#include "catalogue.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "output.h"

namespace varnelo::tool {

// Wraps an archive handle in a movable owner, reads single records, names and stored bytes through
// it, finds records whose stored extents collide, and turns the status of an open into a sentence
// for the user. CatalogueFromBytes opens the archive over a byte vector and hands both to the
// Catalogue, which must keep the bytes alive as long as the handle. A failed open goes through
// FailureOfOpen into an OpenFailure, which Describe later words. Moving a Catalogue leaves the
// source with no handle and a count of zero.
Catalogue::Catalogue(Catalogue &&other) noexcept { *this = std::move(other); }

Catalogue &Catalogue::operator=(Catalogue &&other) noexcept {
    if (this == &other) return *this;
    // The old handle is closed while the old bytes_ are still in place, since an archive opened
    // from memory reads from them; replacing bytes_ first would pull the block from under it.
    varnelo_archive_close(archive_);
    enciphered = other.enciphered;
    filesize = other.filesize;
    itemoffset = other.itemoffset;
    archive_ = std::exchange(other.archive_, nullptr);
    bytes_ = std::move(other.bytes_);
    count_ = std::exchange(other.count_, 0);
    other.enciphered = false;
    other.filesize = 0;
    other.itemoffset = 0;
    return *this;
}

// The body runs before the members are destroyed, so bytes_ still exists while the archive closes.
Catalogue::~Catalogue() { varnelo_archive_close(archive_); }

// Takes ownership of the handle and caches its header facts. It does not close a handle already
// held, so call it on an empty Catalogue.
void Catalogue::Adopt(VarneloArchive *archive) {
    archive_ = archive;
    VarneloArchiveInfo info;
    varnelo_archive_info(archive, &info);
    enciphered = info.enciphered != 0;
    filesize = info.filesize;
    itemoffset = info.itemoffset;
    count_ = info.itemcount;
}

CatalogueRecord Catalogue::record(uint32_t index) const {
    VarneloRecord r;
    CatalogueRecord out;
    // An index the library refuses yields a default-constructed record, with no other sign of the
    // failure.
    if (varnelo_archive_record(archive_, index, &r) != VARNELO_ARCHIVE_OK) return out;
    std::memcpy(out.tags.maintype, r.maintype, kMainTypeBytes);
    std::memcpy(out.tags.subtype, r.subtype, kSubTypeBytes);
    out.storelen = r.storelen;
    out.filelen = r.filelen;
    out.offset = r.offset;
    out.found = r.found;
    out.held = r.held;
    return out;
}

// Returns count_, one past the last valid index, when nothing matches, so callers compare the
// result with the count before using it.
uint32_t Catalogue::Find(const uint8_t *maintype, const uint8_t *subtype) const {
    uint32_t index = 0;
    return varnelo_archive_find(archive_, maintype, subtype, &index) == VARNELO_ARCHIVE_OK ? index : count_;
}

std::string Catalogue::FileName(uint32_t index) const {
    size_t length = 0;
    // The first call passes no buffer just to learn the length, so E_BUFFER is the expected answer
    // here and any other status gives an empty name.
    if (varnelo_archive_file_name(archive_, index, nullptr, 0, &length) != VARNELO_ARCHIVE_E_BUFFER) return "";
    // One byte more than the length leaves room for the terminator, which the resize below cuts
    // off again.
    std::string name(length + 1, '\0');
    if (varnelo_archive_file_name(archive_, index, name.data(), name.size(), &length) != VARNELO_ARCHIVE_OK)
        return "";
    name.resize(length);
    return name;
}

uint32_t Catalogue::Read(uint32_t index, uint64_t position, uint8_t *buffer, uint32_t length) const {
    size_t count = 0;
    // The status is dropped and the caller judges by the count alone, which stays 0 if the library
    // does not set it.
    varnelo_archive_read(archive_, index, position, buffer, length, &count);
    return static_cast<uint32_t>(count);
}

namespace {

// The archive library's sentence for a failed open of the file that `shown`
// names (null: the reason alone).
std::string OpenMessage(int32_t status, const VarneloOpenDetail &detail, const char *shown) {
    size_t length = 0;
    varnelo_archive_open_message(status, &detail, shown, nullptr, 0, &length);
    std::string text(length + 1, '\0');
    if (varnelo_archive_open_message(status, &detail, shown, text.data(), text.size(), &length) != VARNELO_ARCHIVE_OK)
        return "";
    text.resize(length);
    return text;
}

} // namespace

OpenFailure FailureOfOpen(int32_t status, const VarneloOpenDetail &detail) {
    OpenFailure f;
    f.status = status;
    f.detail = detail;
    switch (status) {
    case VARNELO_ARCHIVE_OK:
        break;
    case VARNELO_ARCHIVE_E_NOT_REGULAR:
        f.kind = OpenFailure::kNotRegular;
        break;
    case VARNELO_ARCHIVE_E_TOO_SHORT:
        f.kind = OpenFailure::kTooShort;
        f.have = detail.filesize;
        break;
    case VARNELO_ARCHIVE_E_NO_SIGNATURE:
        f.kind = OpenFailure::kNoSignature;
        break;
    case VARNELO_ARCHIVE_E_TOO_MANY_ITEMS:
        f.kind = OpenFailure::kTooManyItems;
        f.count = detail.itemcount;
        break;
    case VARNELO_ARCHIVE_E_TABLE_OUTSIDE:
        f.kind = OpenFailure::kTableOutside;
        f.need = detail.tablebytes;
        f.at = detail.tableoffset;
        f.have = detail.filesize;
        f.count = detail.itemcount;
        break;
    case VARNELO_ARCHIVE_E_NO_MEMORY:
        f.kind = OpenFailure::kNoMemory;
        break;
    case VARNELO_ARCHIVE_E_READ:
        f.kind = OpenFailure::kUnreadable;
        f.why = OpenMessage(status, detail, nullptr);
        break;
    default: // CANNOT_OPEN, and ARGUMENT for a path that is empty
        f.kind = OpenFailure::kCannotOpen;
        break;
    }
    return f;
}

bool CatalogueFromBytes(std::vector<uint8_t> bytes, Catalogue *catalogue, OpenFailure *failure) {
    *catalogue = Catalogue{};
    *failure = OpenFailure{};
    VarneloArchive *archive = nullptr;
    VarneloOpenDetail detail;
    // On failure the catalogue stays in the empty state set above, and the bytes go away with the
    // parameter.
    const int32_t status = varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive, &detail);
    if (status != VARNELO_ARCHIVE_OK) {
        *failure = FailureOfOpen(status, detail);
        return false;
    }
    // The archive reads the bytes where they lie; moving the vector keeps
    // its block where it is.
    catalogue->bytes_ = std::move(bytes);
    catalogue->Adopt(archive);
    return true;
}

uint64_t StoredBytes(const Catalogue &catalogue, uint32_t index) {
    const uint64_t stored = catalogue.record(index).storelen;
    return catalogue.enciphered ? VARNELO_WHOLE_BLOCKS(stored) : stored;
}

std::vector<int64_t> Overlaps(const Catalogue &catalogue) {
    const uint32_t n = catalogue.count();
    // Signed 64-bit entries hold any uint32_t index and still leave -1 to mean no overlap.
    std::vector<int64_t> overlaps(n, -1);
    struct Extent {
        uint64_t start, end;
        uint32_t index;
    };
    std::vector<Extent> order;
    for (uint32_t i = 0; i < n; ++i) {
        const uint64_t stored = StoredBytes(catalogue, i);
        // An empty record occupies no bytes, so it cannot overlap and keeps -1.
        if (stored == 0) continue;
        const uint64_t start = catalogue.record(i).offset;
        order.push_back({start, start + stored, i});
    }
    std::sort(order.begin(), order.end(), [](const Extent &a, const Extent &b) {
        // Equal starts are ordered by index, which makes the reported partners the same on every
        // run.
        return a.start != b.start ? a.start < b.start : a.index < b.index;
    });
    // Sweep by start, keeping the extent that reaches farthest so far. A
    // record that starts before that end overlaps it; one that does not
    // becomes the farthest itself. So every record that overlaps any other
    // is noted, with one record that it really overlaps.
    const Extent *far = nullptr;
    for (const Extent &e : order) {
        // Ends are exclusive, so extents that merely touch do not count. With A 0-100, B 10-20 and
        // C 50-60, B and C both note A, while A keeps B, the first one found.
        if (far != nullptr && e.start < far->end) {
            if (overlaps[e.index] < 0) overlaps[e.index] = far->index;
            if (overlaps[far->index] < 0) overlaps[far->index] = e.index;
        }
        // An overlapping extent also takes over when it reaches farther: after 0-100 and 50-150, a
        // record at 120 is checked against 150. The pointer stays valid because order no longer
        // changes.
        if (far == nullptr || e.end > far->end) far = &e;
    }
    return overlaps;
}

std::string Describe(const OpenFailure &f, const char *path) {
    const std::string at = std::string("'") + path + "'";
    switch (f.kind) {
    case OpenFailure::kNone:
        return at;
    case OpenFailure::kCannotOpen:
        return "cannot open " + at + ": " + f.why;
    case OpenFailure::kNotRegular:
        return f.why;
    default: // the file's own bytes, memory or a read: as the library words it
        return OpenMessage(f.status, f.detail, at.c_str());
    }
}

} // namespace varnelo::tool
