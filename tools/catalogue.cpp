// Lookup by tags, stored extents and overlaps over a catalogue.
#include "catalogue.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "output.h"

namespace varnelo::tool {
namespace {

constexpr char kMainTypeOnly[] = "VIDEZOR ";

// Where the fields lie in the header and in a record.
constexpr size_t kHeaderItemOffset = 60;
constexpr size_t kRecordBytes = 1024;
constexpr size_t kRecordMainType = 8;
constexpr size_t kRecordSubType = 16;
constexpr size_t kRecordStoreLen = 36;
constexpr size_t kRecordFileLen = 40;
constexpr size_t kRecordOffset = 44;

uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace

void CatalogueFromTable(const uint8_t *header, const uint8_t *itemtable, uint32_t count, bool enciphered,
                        uint64_t filesize, Catalogue *catalogue) {
    *catalogue = Catalogue{};
    catalogue->enciphered = enciphered;
    catalogue->filesize = filesize;
    catalogue->itemoffset = load_le32(header + kHeaderItemOffset);
    catalogue->records.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = itemtable + uint64_t{i} * kRecordBytes;
        CatalogueRecord &r = catalogue->records[i];
        std::memcpy(r.tags.maintype, rec + kRecordMainType, kMainTypeBytes);
        std::memcpy(r.tags.subtype, rec + kRecordSubType, kSubTypeBytes);
        r.storelen = load_le32(rec + kRecordStoreLen);
        r.filelen = load_le32(rec + kRecordFileLen);
        r.offset = load_le32(rec + kRecordOffset);
    }
    FindByTags(catalogue);
}

void FindByTags(Catalogue *catalogue) {
    std::unordered_map<std::string_view, uint32_t> first; // both tags, 24 bytes
    bool have_main_only = false;
    uint32_t main_only = 0;
    for (uint32_t i = 0; i < catalogue->count(); ++i) {
        CatalogueRecord &r = catalogue->records[i];
        if (std::memcmp(r.tags.maintype, kMainTypeOnly, kMainTypeBytes) == 0) {
            if (!have_main_only) {
                have_main_only = true;
                main_only = i;
            }
            r.found = main_only;
            continue;
        }
        const std::string_view key(reinterpret_cast<const char *>(&r.tags), sizeof r.tags);
        r.found = first.emplace(key, i).first->second;
    }
}

uint64_t StoredBytes(const Catalogue &catalogue, uint32_t index) {
    const uint64_t stored = catalogue.records[index].storelen;
    return catalogue.enciphered ? (stored + 15) / 16 * 16 : stored;
}

std::vector<int64_t> Overlaps(const Catalogue &catalogue) {
    const uint32_t n = catalogue.count();
    std::vector<int64_t> overlaps(n, -1);
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < n; ++i)
        if (StoredBytes(catalogue, i) > 0) order.push_back(i);
    auto start = [&](uint32_t i) { return uint64_t{catalogue.records[i].offset}; };
    auto end = [&](uint32_t i) { return start(i) + StoredBytes(catalogue, i); };
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
        return start(a) != start(b) ? start(a) < start(b) : a < b;
    });
    // Sweep by start, keeping the extent that reaches farthest so far. A
    // record that starts before that end overlaps it; one that does not
    // becomes the farthest itself. So every record that overlaps any other
    // is noted, with one record that it really overlaps.
    bool have_far = false;
    uint32_t far = 0;
    for (uint32_t i : order) {
        if (have_far && start(i) < end(far)) {
            if (overlaps[i] < 0) overlaps[i] = far;
            if (overlaps[far] < 0) overlaps[far] = i;
        }
        if (!have_far || end(i) > end(far)) {
            far = i;
            have_far = true;
        }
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
    case OpenFailure::kTooShort:
        return at + " is not an image container: it is too short for a header (" +
               Counted(f.have, "byte", "bytes") + "; a header is 80)";
    case OpenFailure::kNoSignature:
        return at + " is not an image container: no signature, plain or enciphered";
    case OpenFailure::kTooManyItems:
        return at + " is not an image container: its item count " + std::to_string(f.count) +
               " is too large (a table of 4 GiB or more)";
    case OpenFailure::kTableOutside:
        return at + " is not an image container: the item table needs " + std::to_string(f.need) +
               " bytes at offset " + std::to_string(f.at) + " and the file has " + std::to_string(f.have);
    case OpenFailure::kNoMemory:
        return "cannot read " + at + ": out of memory";
    case OpenFailure::kUnreadable:
        return "cannot read " + at + ": " + f.why;
    }
    return at;
}

} // namespace varnelo::tool
