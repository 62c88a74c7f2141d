// Working out where the records of a container packed again go (layout.h).
#include "layout.h"

#include <algorithm>

#include "numbers.h"

namespace varnelo::repack {
namespace {

int64_t RoundSigned(int64_t v, uint64_t grain) {
    const int64_t g = static_cast<int64_t>(grain);
    if (v >= 0) return (v + g - 1) / g * g;
    return -((-v) / g * g);
}

} // namespace

uint64_t ShiftGrain(const Manifest &m) {
    uint64_t grain = 65536;
    for (const RecordEntry &e : m.records) {
        const uint32_t offset = e.offset;
        if (offset == 0) continue;
        const uint64_t lowest = uint64_t{offset} & (~uint64_t{offset} + 1);
        grain = std::min(grain, lowest);
    }
    return std::max<uint64_t>(grain, VARNELO_BLOCK_SIZE);
}

void Layout::SortShifts() {
    std::sort(shifts.begin(), shifts.end());
    sums.assign(shifts.size() + 1, 0);
    for (size_t k = 0; k < shifts.size(); ++k) sums[k + 1] = sums[k] + shifts[k].second;
}

uint64_t Layout::Moved(uint64_t x) const {
    const auto it = std::upper_bound(shifts.begin(), shifts.end(), std::make_pair(x, INT64_MAX));
    return static_cast<uint64_t>(static_cast<int64_t>(x) + sums[static_cast<size_t>(it - shifts.begin())]);
}

namespace {

// Refuses a layout under which a record that does not change would read
// otherwise: its fields under the header's bytes, or new bytes of the item
// table (or of the header's table offset) under a record that stays where it
// is, or a form change that a table inside the header or a cut-short record
// cannot take. Returns true; false with the reason and
// VARNELO_ARCHIVE_E_LIMIT.
bool CheckLayout(const Manifest &m, const std::vector<ItemSource> &items, bool enciphered, const Layout &layout,
                 int32_t *status, std::string *why) {
    const size_t n = m.records.size();
    const std::vector<Placement> &p = layout.placements;
    const bool convert = enciphered != m.enciphered;
    const uint64_t F = m.filesize;
    const uint64_t tableoffset = layout.tableoffset;
    auto moved = [&layout](uint64_t x) { return layout.Moved(x); };

    // A table that starts inside the header has its first records' fields
    // under the header's bytes, which win: such a record can neither change
    // nor move.
    for (size_t i = 0; i < n; ++i) {
        const Placement &q = p[i];
        const uint64_t fields = tableoffset + i * container::kRecordBytes + container::kRecordStoreLen;
        if (fields < container::kHeaderBytes && (items[i].changed || q.newoffset != q.offset)) {
            *status = VARNELO_ARCHIVE_E_LIMIT;
            *why = "record " + Number(i) + " cannot " + (items[i].changed ? "change" : "move") +
                   ": its lengths and offset lie under the header (the item table starts at " + Number(tableoffset) +
                   ")";
            return false;
        }
    }

    // A change that would alter what a record that does not change reads is
    // refused: new bytes of the item table (or the header's table offset)
    // under a record that stays where it is, a table inside the header in
    // the other form, or a cut-short record that whole blocks would lengthen.
    std::string cause;
    if (convert) {
        cause = std::string("the container cannot be stored ") + (enciphered ? "enciphered" : "plain");
    } else {
        for (size_t i = 0; i < n && cause.empty(); ++i)
            if (items[i].changed) cause = "record " + Number(i) + " cannot change";
    }
    auto cannot = [&](const std::string &what) {
        *status = VARNELO_ARCHIVE_E_LIMIT;
        *why = cause + ": " + what;
        return false;
    };
    if (convert && n > 0 && tableoffset < container::kHeaderBytes)
        return cannot("the item table starts inside the header (at " + Number(tableoffset) +
                      "), and the header's bytes there would read otherwise in the records");
    for (size_t i = 0; convert && enciphered && i < n; ++i) {
        const RecordEntry &e = m.records[i];
        if (e.offset < F && e.size < std::min(e.storelen, e.filelen) && e.size % VARNELO_BLOCK_SIZE != 0)
            return cannot("record " + Number(i) + " is cut short at " + Number(e.size) +
                          " bytes, and whole blocks would lengthen it with zeros");
    }
    for (size_t i = 0; convert && !enciphered && i < n; ++i) {
        const RecordEntry &e = m.records[i];
        if (e.offset < F && e.size < std::min(e.storelen, e.filelen) && F - e.offset > e.size)
            return cannot("record " + Number(i) + " is cut short at " + Number(e.size) + " bytes, and the " +
                          Number(std::min<uint64_t>(F - e.offset, std::min(e.storelen, e.filelen)) - e.size) +
                          " stored bytes past its last whole block would become its own");
    }
    if (!cause.empty() && n > 0) {
        const uint64_t newtable = moved(tableoffset);
        const uint64_t tablebytes = uint64_t{n} * container::kRecordBytes;
        constexpr uint64_t kFieldsLow = std::min({container::kRecordStoreLen, container::kRecordFileLen,
                                                  container::kRecordOffset});
        constexpr uint64_t kFieldsHigh = std::max({container::kRecordStoreLen, container::kRecordFileLen,
                                                   container::kRecordOffset}) + 4;
        std::vector<size_t> altered; // records whose fields change
        for (size_t j = 0; j < n; ++j) {
            const RecordEntry &e = m.records[j];
            if (p[j].newoffset != e.offset || p[j].storelen != e.storelen || p[j].filelen != e.filelen)
                altered.push_back(j);
        }
        for (size_t i = 0; i < n; ++i) {
            const Placement &q = p[i];
            const RecordEntry &e = m.records[i];
            if (q.resized || q.offset >= F) continue;
            const bool cut = q.held < std::min(e.storelen, e.filelen);
            const uint64_t length = cut ? F - q.offset : (m.enciphered ? RoundUp16(q.held) : q.held);
            if (length == 0) continue;
            const uint64_t a = q.newoffset, b = q.newoffset + length;
            if (newtable != tableoffset && a < container::kHeaderItemOffset + 4 && b > container::kHeaderItemOffset &&
                q.newoffset == q.offset)
                return cannot("record " + Number(i) + " lies over the header's item table offset, which would move");
            if (b <= newtable || a >= newtable + tablebytes) continue;
            if (q.newoffset - newtable != q.offset - tableoffset)
                return cannot("record " + Number(i) + " lies over the item table, which would move under it");
            for (const size_t j : altered) {
                const uint64_t lo = newtable + j * container::kRecordBytes + kFieldsLow;
                const uint64_t hi = newtable + j * container::kRecordBytes + kFieldsHigh;
                if (a < hi && b > lo)
                    return cannot("record " + Number(i) + " lies over the item table where record " + Number(j) +
                                  "'s lengths and offset would change");
            }
        }
    }
    return true;
}

} // namespace

bool PlanLayout(const Manifest &m, const std::vector<ItemSource> &items, bool enciphered, Layout *layout,
                int32_t *status, std::string *why) {
    *status = VARNELO_ARCHIVE_OK;
    const size_t n = m.records.size();
    const bool convert = enciphered != m.enciphered;
    const uint64_t F = m.filesize;
    const uint64_t grain = ShiftGrain(m);
    const uint64_t tableoffset = container::load_le32(m.header + container::kHeaderItemOffset);
    layout->tableoffset = tableoffset;

    std::vector<Placement> &p = layout->placements;
    p.assign(n, Placement{});
    struct Span {
        uint64_t start, end;
        size_t owner; // record index, or n for the header and table
    };
    std::vector<Span> spans;
    spans.reserve(n + 2);
    spans.push_back({0, container::kHeaderBytes, n});
    if (n > 0) spans.push_back({tableoffset, tableoffset + uint64_t{n} * container::kRecordBytes, n});
    for (size_t i = 0; i < n; ++i) {
        const RecordEntry &e = m.records[i];
        Placement &q = p[i];
        q.offset = e.offset;
        q.storelen = e.storelen;
        q.filelen = e.filelen;
        q.held = e.size;
        const uint64_t foot = m.enciphered ? RoundUp16(q.held) : q.held;
        q.resized = items[i].changed || convert;
        q.newsize = items[i].changed ? items[i].size : q.held;
        q.taillength = items[i].changed || !m.enciphered ? 0 : e.taillength;
        q.newfoot = enciphered ? RoundUp16(q.newsize) : q.newsize + q.taillength;
        q.oldfoot = foot;
        if (items[i].changed) {
            q.storelen = q.filelen = static_cast<uint32_t>(std::min<uint64_t>(q.newsize, UINT32_MAX));
            const uint64_t stored = m.enciphered ? RoundUp16(e.storelen) : e.storelen;
            const uint64_t room = q.offset < F ? F - q.offset : 0;
            q.oldfoot = std::min(std::max(foot, stored), room);
        }
        // A resized record claims its old bytes, and at least the first byte
        // its new ones take: one that had none must not land inside another
        // region either. One that the file cuts short claims every byte up to
        // the end of the file, since how many of them there are decides what
        // it reads: enciphered, the piece of a block past its whole blocks
        // must neither grow into one nor be given to a changed record.
        const bool cut = q.offset < F && q.held < std::min(e.storelen, e.filelen);
        const uint64_t claim =
            q.resized ? std::max<uint64_t>(q.oldfoot, q.newfoot > 0 ? 1 : 0) : cut ? F - q.offset : foot;
        if (claim > 0) spans.push_back({q.offset, q.offset + claim, i});
    }

    // Which regions share bytes with another: in file order, a region meets
    // another when one before it ends past its start, or the next starts
    // before its end.
    std::vector<bool> shared(n, false);
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    uint64_t furthest = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
        const bool meets = (k > 0 && furthest > spans[k].start) ||
                           (k + 1 < spans.size() && spans[k + 1].start < spans[k].end);
        if (meets && spans[k].owner < n) shared[spans[k].owner] = true;
        furthest = std::max(furthest, spans[k].end);
    }

    // In place, appended, or left where it is; then the shifts.
    auto &shifts = layout->shifts;
    shifts.clear();
    std::vector<uint64_t> empty_starts;
    for (size_t i = 0; i < n; ++i) {
        Placement &q = p[i];
        if (!q.resized) continue;
        if (q.newfoot == 0 && (shared[i] || q.offset >= F)) continue; // nothing to place
        if (shared[i] || (q.offset >= F && q.newfoot > 0)) {
            q.append = true;
            continue;
        }
        if (q.oldfoot == 0) {
            if (std::find(empty_starts.begin(), empty_starts.end(), q.offset) != empty_starts.end()) {
                q.append = true;
                continue;
            }
            empty_starts.push_back(q.offset);
        }
        q.inplace = true;
        q.delta = RoundSigned(static_cast<int64_t>(q.newfoot) - static_cast<int64_t>(q.oldfoot), grain);
        if (q.delta != 0) shifts.push_back({q.offset + q.oldfoot, q.delta});
    }
    layout->SortShifts();
    auto moved = [layout](uint64_t x) { return layout->Moved(x); };

    // Appended records go in at one place: the end of the file, or the start
    // of the first record that the file cuts short, so that it still ends
    // where the file does; moved back before any region that lies across that
    // place. What lies from there on (cut-short and outside records, trailing
    // bytes) moves up by their room, rounded to the grain, and so reads as
    // before.
    bool appending = false;
    uint64_t at = F;
    for (size_t i = 0; i < n; ++i) {
        const Placement &q = p[i];
        appending = appending || q.append;
        const RecordEntry &e = m.records[i];
        if (!q.append && q.offset < F && q.held < std::min(e.storelen, e.filelen)) at = std::min(at, q.offset);
    }
    if (appending) {
        for (bool again = true; again;) {
            again = false;
            for (const Span &span : spans) {
                if (span.owner < n && p[span.owner].append) continue;
                if (span.start < at && at < span.end) {
                    at = span.start;
                    again = true;
                }
            }
        }
        if (at < container::kHeaderBytes) {
            *status = VARNELO_ARCHIVE_E_LIMIT;
            *why = "no place is left for the changed records that keeps every other record as it reads: a record "
                   "that the file cuts short lies over the header";
            return false;
        }
        const uint64_t from = moved(at);
        uint64_t cursor = RoundUp(from, grain);
        for (size_t i = 0; i < n; ++i) {
            Placement &q = p[i];
            if (!q.append) continue;
            q.newoffset = cursor;
            cursor = RoundUp(cursor + q.newfoot, grain);
        }
        shifts.push_back({at, static_cast<int64_t>(RoundUp(cursor - from, grain))});
        layout->SortShifts();
    }
    layout->filesize = moved(F);
    for (size_t i = 0; i < n; ++i) {
        Placement &q = p[i];
        if (q.append) continue;
        q.newoffset = moved(q.offset);
        if (q.inplace && q.oldfoot == 0) q.newoffset -= static_cast<uint64_t>(q.delta); // not by its own change
    }

    return CheckLayout(m, items, enciphered, *layout, status, why);
}

} // namespace varnelo::repack
