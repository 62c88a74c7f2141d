// Testing a container record by record: every record is read to its end
// and what came out is told against what the catalogue says the file holds.
// The container holds no checksum, so this finds bytes that are missing or
// cannot be read, never bytes that were changed. Works on a catalogue and reading callbacks alone, so it
// runs as well on a container in memory as on a file through a reader.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "catalogue.h"

namespace varnelo::tool {

// How one record read.
enum class RecordResult {
    kComplete,    // filelen bytes came
    kCutShort,    // the file ends inside the item's data
    kOutside,     // the data starts at or past the file's end
    kStoredShort, // storelen is less than filelen
    kLeftOut,     // not reachable by its tags, and the reader cannot read by index
    kReadError,   // fewer bytes came than the file holds: the reader refused
};

struct CheckRow {
    uint32_t index = 0;
    RecordResult result = RecordResult::kComplete;
    uint64_t read = 0;     // bytes that came
    uint64_t held = 0;     // of the item's bytes, how many the file holds (whole blocks when enciphered)
    bool by_index = false; // not reachable by its tags: read by its index
    int64_t overlaps = -1; // a record whose stored bytes overlap this one's; -1 none
};

struct CheckReport {
    std::vector<CheckRow> rows;
    uint32_t complete = 0, cut_short = 0, outside = 0, stored_short = 0, left_out = 0, read_errors = 0;
    uint32_t overlapping = 0;

    // True when every record read whole.
    bool AllWhole() const { return complete == rows.size(); }
};

// How the check reaches the records.
struct RecordReading {
    // Opens record `index` for reading from its start; `by_tags` says
    // whether its tags reach it (otherwise it is opened by its index).
    // Returns false when the record cannot be opened.
    std::function<bool(uint32_t index, bool by_tags)> open;
    // Reads up to `length` bytes of the open record into `buffer`; returns
    // the count, 0 at its end or on failure.
    std::function<uint32_t(uint8_t *buffer, uint32_t length)> read;
    // Closes the open record.
    std::function<void()> close;
    // True when records that their tags cannot reach can be opened by index.
    bool by_index = false;
    // Told the count of every read, for a progress bar; may be empty.
    std::function<void(uint64_t bytes)> progress;
    // Handed the open record's bytes as they come, up to its filelen and
    // no further, for a digest; may be empty.
    std::function<void(const uint8_t *data, uint32_t n)> data;
    // Told every row once its record is tested; may be empty.
    std::function<void(const CheckRow &row)> tested;
    // One flag per record: only those set are tested and reported. Empty
    // for every record.
    std::vector<bool> only;
};

// Reads every record of `catalogue` to its end through `reading`, with
// `buffer` (`length` bytes, a multiple of 16) for the data, and tells each.
// Returns the report: one row per record, in index order, and the counts.
CheckReport CheckRecords(const Catalogue &catalogue, const RecordReading &reading, uint8_t *buffer,
                         uint32_t length);

// The bytes of record `index` that the file holds, of the min(storelen,
// filelen) that a read can deliver: all of them, fewer when the file ends
// inside them (whole blocks only when enciphered), 0 when the data starts at
// or past the file's end.
uint64_t HeldBytes(const Catalogue &catalogue, uint32_t index);

// Why record `index` did not read whole when `read` of its filelen bytes
// came, from what the catalogue says: kOutside, kCutShort, kStoredShort, or
// kReadError when the file holds the bytes that did not come.
RecordResult Shortfall(const Catalogue &catalogue, uint32_t index, uint64_t read);

// What check says of record `index` when `read` of its filelen bytes came
// and the rest did not: "cut short: the file holds 20 of 40 bytes", and so
// on, as ResultText.
std::string ShortfallText(const Catalogue &catalogue, uint32_t index, uint64_t read);

// A row's result as text: "complete", "cut short: the file holds 20 of 40
// bytes", and so on, without the notes.
std::string ResultText(const Catalogue &catalogue, const CheckRow &row);

// A row's notes: "read by its index (its tags find record 0)", "overlaps
// record 3"; "" when there are none. Joined by "; ".
std::string NoteText(const Catalogue &catalogue, const CheckRow &row);

// A result's short name for JSON: "complete", "cut-short", "outside",
// "stored-short", "left-out", "read-error".
const char *ResultName(RecordResult result);

// The summary line, without its line end: "5 records: 3 present and
// readable, 1 cut short, 1 left out: not reachable through the plug-in".
// What it counts as present and readable are the complete records: every
// byte there and read, which is all that the container lets a test see.
std::string SummaryText(const CheckReport &report);

} // namespace varnelo::tool
