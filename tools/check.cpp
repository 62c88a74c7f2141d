// Testing every record of a container.
#include "check.h"

#include <algorithm>

#include "output.h"

namespace varnelo::tool {

uint64_t HeldBytes(const Catalogue &catalogue, uint32_t index) { return catalogue.record(index).held; }

// The tests run from the most specific cause to the least, because a record that starts past the
// file's end also holds too few bytes and would otherwise be called cut short. What is left at the
// end is a reader that stopped although the file has more to give.
RecordResult Shortfall(const Catalogue &catalogue, uint32_t index, uint64_t read) {
    const CatalogueRecord r = catalogue.record(index);
    if (r.offset >= catalogue.filesize) return RecordResult::kOutside;
    // In a plain 100-byte file, a record at offset 80 with both lengths 40 holds 20 bytes, and 20
    // < 40 makes it cut short.
    if (r.held < std::min(r.storelen, r.filelen)) return RecordResult::kCutShort;
    // The short storelen is the cause only once all stored bytes came: with storelen 30 and
    // filelen 40, a stop at 30 is stored short, but a stop at 16 is a read error.
    if (r.storelen < r.filelen && read >= r.storelen) return RecordResult::kStoredShort;
    return RecordResult::kReadError;
}

// Builds the row that a check would have made, so other callers word a failure exactly as the
// check does.
std::string ShortfallText(const Catalogue &catalogue, uint32_t index, uint64_t read) {
    CheckRow row;
    row.index = index;
    row.read = read;
    row.held = HeldBytes(catalogue, index);
    row.result = Shortfall(catalogue, index, read);
    return ResultText(catalogue, row);
}

CheckReport CheckRecords(const Catalogue &catalogue, const RecordReading &reading, uint8_t *buffer,
                         uint32_t length) {
    CheckReport report;
    // Worked out over the whole catalogue before any filtering, so a row can name an overlapping
    // record that was not itself selected.
    const std::vector<int64_t> overlaps = Overlaps(catalogue);
    report.rows.reserve(catalogue.count());
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        // A non-empty selection needs a flag for every index below count(). Skipped records get no
        // row and enter no count.
        if (!reading.only.empty() && !reading.only[i]) continue;
        CheckRow row;
        row.index = i;
        row.overlaps = overlaps[i];
        const CatalogueRecord r = catalogue.record(i);
        row.held = r.held;
        const uint32_t filelen = r.filelen;
        const bool by_tags = r.found == i;
        row.by_index = !by_tags;
        if (!by_tags && !reading.by_index) {
            row.result = RecordResult::kLeftOut;
        } else if (!reading.open(i, by_tags)) {
            // Nothing was opened, so close is not called, and the row keeps a read count of 0.
            row.result = RecordResult::kReadError;
        } else {
            // A record with filelen 0 never enters the loop and counts as complete, even when its
            // offset lies past the file's end.
            while (row.read < filelen) {
                // Whole steps keep every read on the 16-byte grid; the
                // reader stops at the item's end by itself.
                const uint32_t got = reading.read(buffer, length);
                if (got == 0) break;
                // A reader never delivers more than asked; one that claimed
                // to would not get bytes past the buffer digested.
                const auto counted = static_cast<uint32_t>(std::min<uint64_t>({got, length, filelen - row.read}));
                if (reading.data) reading.data(buffer, counted);
                row.read += counted;
                if (reading.progress) reading.progress(got);
            }
            reading.close();
            row.result = row.read == filelen ? RecordResult::kComplete : Shortfall(catalogue, i, row.read);
        }
        // Each row adds to exactly one of these six counters, so together they equal the number of
        // rows, which AllWhole relies on.
        switch (row.result) {
        case RecordResult::kComplete: ++report.complete; break;
        case RecordResult::kCutShort: ++report.cut_short; break;
        case RecordResult::kOutside: ++report.outside; break;
        case RecordResult::kStoredShort: ++report.stored_short; break;
        case RecordResult::kLeftOut: ++report.left_out; break;
        case RecordResult::kReadError: ++report.read_errors; break;
        }
        // Counted on top of the result: a complete record can overlap another one too.
        if (row.overlaps >= 0) ++report.overlapping;
        if (reading.tested) reading.tested(row);
        report.rows.push_back(row);
    }
    return report;
}

std::string ResultText(const Catalogue &catalogue, const CheckRow &row) {
    const CatalogueRecord r = catalogue.record(row.index);
    const std::string of = " of " + Counted(r.filelen, "byte", "bytes");
    switch (row.result) {
    case RecordResult::kComplete:
        return "complete";
    case RecordResult::kCutShort:
        return "cut short: the file holds " + std::to_string(row.held) + of;
    case RecordResult::kOutside:
        return "outside the file: the data would start at " + std::to_string(r.offset) + ", the file has " +
               Counted(catalogue.filesize, "byte", "bytes");
    case RecordResult::kStoredShort:
        return "stored shorter than its length: " + std::to_string(r.storelen) + of + " stored";
    case RecordResult::kLeftOut:
        return "not reachable by its tags: left out (they find record " + std::to_string(r.found) + ")";
    case RecordResult::kReadError:
        return "read error: " + std::to_string(row.read) + of + " came";
    }
    return "";
}

std::string NoteText(const Catalogue &catalogue, const CheckRow &row) {
    std::string notes;
    // by_index is also set on left-out rows, but those were never read, and their result text
    // already names the record found.
    if (row.by_index && row.result != RecordResult::kLeftOut)
        notes = "read by its index (its tags find record " + std::to_string(catalogue.record(row.index).found) + ")";
    if (row.overlaps >= 0) {
        if (!notes.empty()) notes += "; ";
        notes += "overlaps record " + std::to_string(row.overlaps);
    }
    return notes;
}

const char *ResultName(RecordResult result) {
    switch (result) {
    case RecordResult::kComplete: return "complete";
    case RecordResult::kCutShort: return "cut-short";
    case RecordResult::kOutside: return "outside";
    case RecordResult::kStoredShort: return "stored-short";
    case RecordResult::kLeftOut: return "left-out";
    case RecordResult::kReadError: return "read-error";
    }
    return "";
}

std::string SummaryText(const CheckReport &report) {
    const size_t n = report.rows.size();
    std::string text = std::to_string(n) + (n == 1 ? " record: " : " records: ") + std::to_string(report.complete) +
                       " present and readable";
    // Zero counts are dropped, while the complete count before them is printed even when it is 0.
    auto add = [&](uint32_t count, const char *one, const char *more) {
        if (count > 0) text += ", " + std::to_string(count) + " " + (count == 1 ? one : more);
    };
    add(report.cut_short, "cut short", "cut short");
    add(report.outside, "outside the file", "outside the file");
    add(report.stored_short, "stored shorter than its length", "stored shorter than their length");
    add(report.read_errors, "read error", "read errors");
    add(report.left_out, "left out: not reachable through the plug-in",
        "left out: not reachable through the plug-in");
    // Set off by a semicolon because these records are already counted above: "2 records: 1
    // present and readable, 1 cut short; 2 overlap another record".
    if (report.overlapping > 0)
        text += "; " + std::to_string(report.overlapping) +
                (report.overlapping == 1 ? " overlaps another record" : " overlap another record");
    return text;
}

} // namespace varnelo::tool
