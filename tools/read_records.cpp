// Reading every record, with digests on request.
#include "read_records.h"

#include <cinttypes>
#include <cstdio>

#include "digest.h"
#include "os.h"
#include "progress.h"

namespace varnelo::tool {

// The callbacks below share `item`, `current` and `sha`: open sets them for one record, and read,
// data and close then work on that record, so a record must be closed before the next is opened.
int ReadRecords(Session &s, ImageHandle *image, const Catalogue &catalogue, bool digests,
                const std::vector<bool> &only, RecordsRead *read) {
    // Summed in 64 bits: two records of 3 GiB each already make 6 GiB, more than 32 bits hold.
    uint64_t total = 0;
    for (uint32_t i = 0; i < catalogue.count(); ++i)
        if (only.empty() || only[i]) total += catalogue.record(i).filelen;
    const bool shown = ShowsProgress(*s.options);
    Progress progress(shown, total, stderr, os::StderrColumns);
    RecordStream item;
    uint32_t current = 0;
    Sha256 sha;
    bool digest_failed = false;
    // One slot for each record of the catalogue, selected or not, so that a record's index finds
    // its digest; a record never read keeps "".
    if (digests) read->sha256.assign(catalogue.count(), std::string());

    RecordReading reading;
    reading.by_index = s.BuiltIn();
    reading.open = [&](uint32_t index, bool) {
        current = index;
        if (shown) progress.SetLabel(catalogue.FileName(index));
        if (!s.OpenRecord(image, catalogue, index, &item)) return false;
        // A digest failure does not stop the reading; the flag is never cleared, so no later
        // digest is finished and the call ends in kFailure.
        if (digests && !sha.Start()) digest_failed = true;
        return true;
    };
    reading.read = [&](uint8_t *buffer, uint32_t length) { return item.Read(buffer, length); };
    if (digests) {
        reading.data = [&](const uint8_t *data, uint32_t n) {
            if (!sha.Add(data, n)) digest_failed = true;
        };
    }
    reading.close = [&] {
        item.Close();
        if (digests && !digest_failed) {
            read->sha256[current] = sha.Finish();
            // "" already means no digest, so an empty result here has to count as a failure.
            if (read->sha256[current].empty()) digest_failed = true;
        }
    };
    reading.progress = [&](uint64_t bytes) { progress.Add(bytes); };
    reading.only = only;
    if (s.options->verbose) {
        reading.tested = [&](const CheckRow &row) {
            std::string text = ResultText(catalogue, row);
            if (const std::string notes = NoteText(catalogue, row); !notes.empty()) text += "; " + notes;
            std::fprintf(stderr, "record %" PRIu32 " (%s): %s\n", row.index,
                         QuotedTags(catalogue.record(row.index).tags).c_str(), text.c_str());
        };
    }
    read->report = CheckRecords(catalogue, reading, s.buffer.data.get(), kReadBytes);
    // Wiped before the message below, which the destructor would be too late for.
    progress.Finish();
    if (digest_failed) return Fail(kFailure, "cannot compute SHA-256 digests: the system's library refused");
    // A digest stands only for a record whose filelen bytes all came.
    for (const CheckRow &row : read->report.rows)
        if (digests && row.result != RecordResult::kComplete) read->sha256[row.index].clear();
    return kOk;
}

// Needs a `read` made with digests: without them `sha256` has no elements to index.
std::string DigestCell(const RecordsRead &read, uint32_t index) {
    return read.sha256[index].empty() ? "-" : read.sha256[index];
}

// Writes key and value together, so the caller must have an object open; `read` needs digests here
// too.
void DigestJson(JsonWriter &json, const RecordsRead &read, uint32_t index) {
    json.Key("sha256");
    if (read.sha256[index].empty()) json.Null();
    else json.String(read.sha256[index]);
}

} // namespace varnelo::tool
