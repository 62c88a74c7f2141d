// The reference host's own container reading, driven by one hostile input:
// the catalogue that `varnelo list` and `varnelo check` read through the
// archive library (opened here from memory), the record check that reads
// every record to its end as the tool does (through the operations by its
// tags, or through the archive library by its index where they do not reach
// it), and the texts and JSON that describe what was found. The input is the
// same as the reader driver's (driver.h); the test platform layer serves it
// from memory to Img_Open. The run is not clean when
//   - the catalogue and Img_Open disagree on whether the file is a container,
//     or a failure is described by an empty text, or a refusal's figures (the
//     size of a file too short, the count, the table's bytes and offset) do
//     not fit the bytes;
//   - a lookup by tags finds another record than the catalogue says;
//   - the catalogue's records, or the check's figures for them (the bytes
//     the file holds, the result, which record the tags find, overlaps), are
//     not what the driver works out from the plain table's raw bytes and the
//     file's size itself; a row's notes do not say "read by its index"
//     exactly when its tags do not reach it, or "overlaps record N" exactly
//     when it overlaps record N;
//   - the check's report does not add up, or a record read other than the
//     bytes the file holds of it (the file is whole, so no read may fail), or
//     a record read by its index through the library delivered other bytes
//     than Img_ReadItemData of the same record;
//   - JSON output is not valid UTF-8 or holds a raw control character, a
//     tag's text does not parse back to its bytes, or the list table holds
//     anything but printable ASCII and UTF-8 that displays plainly;
//   - a file name that extract-all would make is empty, holds a separator, a
//     control byte or a dot-dot, starts with a dot, ends in a dot or space,
//     is a Windows device name, or is not distinct ignoring case;
//   - an allocation or an open file is left behind.
//
// The driver writes the format's sizes, field offsets and lookup rule itself,
// on purpose, as an independent check of the tool's reading; it does not take
// them from the library's constants.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "catalogue.h"
#include "check.h"
#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "driver.h"
#include "json_writer.h"
#include "listing.h"
#include "names.h"
#include "output.h"
#include "record_stream.h"
#include "support/fault.h"
#include "tool/json_bytes.h"

namespace {

using namespace varnelo::tool;
using varnelo::testing::Faults;

constexpr char kPath[] = "memory:tool.img";
constexpr uint32_t kStep = 4096; // a multiple of 16, as the tool's own reads
constexpr size_t kRecord = 1024;
constexpr char kMainTypeOnly[] = "VIDEZOR ";
constexpr uint64_t kCountLimit = uint64_t{1} << 22; // tables of 4 GiB or more are refused

// The first check that failed in this run; empty while all held.
thread_local std::string t_failure;

void Expect(bool ok, const std::string &what) {
    if (!ok && t_failure.empty()) t_failure = what;
}

// JSON text: valid UTF-8, and no control character but the line feeds
// between members (checked apart from the tool's own output code).
void ExpectJson(const std::string &json, const std::string &what) {
    Expect(IsUtf8(json), what + ": not UTF-8 by IsUtf8");
    const std::string fault = varnelo::testing::JsonBytesFault(json);
    Expect(fault.empty(), what + ": " + fault);
}

uint32_t Le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A record as the driver reads it from the plain table, and what follows
// from its fields and the file's size alone.
struct RawRecord {
    const uint8_t *maintype = nullptr; // 8 bytes
    const uint8_t *subtype = nullptr;  // 16 bytes
    uint32_t storelen = 0, filelen = 0, offset = 0;
    uint64_t held = 0;   // of min(storelen, filelen), the bytes the file holds (whole blocks when enciphered)
    uint64_t stored = 0; // bytes from offset on that hold the data (whole blocks when enciphered)
    uint32_t found = 0;  // the first record that its tags find
};

// Returns every record of the plain table with what follows from it and
// the file's size, in index order.
std::vector<RawRecord> RawRecords(const varnelo::fuzzing::PlainContainer &plain, uint64_t filesize) {
    std::vector<RawRecord> raw(plain.count);
    for (uint32_t i = 0; i < plain.count; ++i) {
        const uint8_t *r = plain.table.data() + uint64_t{i} * kRecord;
        RawRecord &x = raw[i];
        x.maintype = r + 8;
        x.subtype = r + 16;
        x.storelen = Le32(r + 36);
        x.filelen = Le32(r + 40);
        x.offset = Le32(r + 44);
        const uint64_t wanted = std::min(x.storelen, x.filelen);
        if (x.offset < filesize) {
            const uint64_t there = filesize - x.offset;
            x.held = std::min(wanted, plain.enciphered ? there - there % 16 : there);
        }
        x.stored = plain.enciphered ? (uint64_t{x.storelen} + 15) / 16 * 16 : x.storelen;
        const bool main_only = std::memcmp(x.maintype, kMainTypeOnly, 8) == 0;
        x.found = i;
        for (uint32_t j = 0; j < i; ++j) {
            if (std::memcmp(raw[j].maintype, x.maintype, 8) == 0 &&
                (main_only || std::memcmp(raw[j].subtype, x.subtype, 16) == 0)) {
                x.found = j;
                break;
            }
        }
    }
    return raw;
}

// True when the stored bytes of records i and j (two records, neither
// empty) share a byte.
bool RawOverlap(const std::vector<RawRecord> &raw, uint32_t i, uint32_t j) {
    const RawRecord &a = raw[i], &b = raw[j];
    return i != j && a.stored > 0 && b.stored > 0 && a.offset < b.offset + b.stored && b.offset < a.offset + a.stored;
}

// The result that a record whose read delivered every byte the file holds
// must get.
RecordResult RawResult(const RawRecord &r, uint64_t filesize) {
    if (r.held == r.filelen) return RecordResult::kComplete;
    if (r.offset >= filesize) return RecordResult::kOutside;
    if (r.held < std::min(r.storelen, r.filelen)) return RecordResult::kCutShort;
    return RecordResult::kStoredShort;
}

// Printable ASCII, characters of UTF-8 that display plainly and line feeds
// only, as tags are shown.
void ExpectPlainText(const std::string &text, const std::string &what) {
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t n = NextCodePoint(text, at, &cp);
        Expect(n > 0 && (cp == '\n' || DisplaysPlainly(cp)), what + ": a byte that does not display plainly");
        at += n > 0 ? n : 1;
    }
}

bool IsDeviceName(std::string stem) {
    for (char &c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '0' && stem[3] <= '9';
}

// The tags as `list` shows them and as extract-all names the files: the text
// form parses back to the same bytes, and every file name is safe to create
// in the target folder and distinct from the others, also ignoring case.
void CheckNames(const Catalogue &catalogue) {
    Table table({{"index", Table::kRight}, {"maintype", Table::kLeft}, {"subtype", Table::kLeft}});
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        const RecordTags t = catalogue.record(i).tags;
        const std::string which = "record " + std::to_string(i);
        const std::string main = TagText(t.maintype, kMainTypeBytes), sub = TagText(t.subtype, kSubTypeBytes);
        std::string back, why;
        Expect(ParseTag(main, kMainTypeBytes, &back, &why) &&
                   back == std::string(reinterpret_cast<const char *>(t.maintype), kMainTypeBytes) + '\0',
               which + ": the main type's text does not parse back to its bytes");
        Expect(ParseTag(sub, kSubTypeBytes, &back, &why) &&
                   back == std::string(reinterpret_cast<const char *>(t.subtype), kSubTypeBytes) + '\0',
               which + ": the subtype's text does not parse back to its bytes");
        table.Add({std::to_string(i), main, sub});
    }
    ExpectPlainText(table.Text(), "the list table");

    std::vector<std::string> names;
    for (uint32_t i = 0; i < catalogue.count(); ++i) names.push_back(catalogue.FileName(i));
    std::vector<std::string> folded;
    for (size_t i = 0; i < names.size(); ++i) {
        const std::string &n = names[i];
        const std::string which = "file name " + std::to_string(i) + " '" + n + "'";
        Expect(!n.empty() && n[0] != '.' && n.back() != '.' && n.back() != ' ', which + ": empty, or a dot or space at an end");
        Expect(n.find("..") == std::string::npos, which + ": holds a dot-dot");
        for (const char c : n)
            Expect(c != '/' && c != '\\' && c != ':' && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F,
                   which + ": a separator or control byte");
        Expect(!IsDeviceName(n.substr(0, n.find('.'))), which + ": a Windows device name");
        std::string f = n;
        for (char &c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        Expect(std::find(folded.begin(), folded.end(), f) == folded.end(), which + ": not distinct, ignoring case");
        folded.push_back(f);
    }
}

// Checks the catalogue against the plain table, then reads every record
// through the linked reader and checks the report and its texts.
void CheckContainer(const Catalogue &catalogue, const varnelo::fuzzing::PlainContainer &plain, uint64_t filesize) {
    CheckNames(catalogue);
    const std::vector<RawRecord> raw = RawRecords(plain, filesize);
    Expect(catalogue.enciphered == plain.enciphered, "the catalogue's form");
    Expect(catalogue.filesize == filesize, "the catalogue's file size");
    Expect(catalogue.count() == plain.count, "the catalogue's record count");
    if (catalogue.count() != plain.count) return;
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        const CatalogueRecord c = catalogue.record(i);
        const RawRecord &r = raw[i];
        const std::string which = "record " + std::to_string(i);
        Expect(std::memcmp(c.tags.maintype, r.maintype, 8) == 0 && std::memcmp(c.tags.subtype, r.subtype, 16) == 0,
               which + ": the catalogue's tags");
        Expect(c.storelen == r.storelen && c.filelen == r.filelen && c.offset == r.offset,
               which + ": the catalogue's storelen, filelen or offset");
        Expect(c.found == r.found, which + ": its tags find record " + std::to_string(r.found) +
                                       ", the catalogue says " + std::to_string(c.found));
        Expect(c.held == r.held, which + ": the catalogue holds " + std::to_string(c.held) + " of its bytes, not " +
                                     std::to_string(r.held));
    }
    ImageHandle *image = Img_Open(kPath);
    Expect(image != nullptr, "the catalogue was read, but Img_Open failed");
    if (image == nullptr) return;
    Expect(varnelo::container::ItemCount(*image) == catalogue.count(), "record counts differ");

    // As the tool reads: by tags through the operations, by index through
    // the library. A record read by its index is read again through the
    // core by its index, and the bytes must be the same.
    const ImageOps &ops = *GetInterface(VARNELO_INTERFACE_ID);
    RecordStream stream;
    uint32_t current = 0;
    ItemHandle core_item{0, 0};
    uint64_t core_at = 0;
    std::vector<uint8_t> core_bytes(kStep);
    RecordReading reading;
    reading.by_index = true;
    reading.open = [&](uint32_t index, bool by_tags) {
        current = index;
        if (!by_tags) {
            stream.OpenIndex(catalogue, index);
            core_item = ItemHandle{index, 0};
            core_at = 0;
            return true;
        }
        const RecordTags t = catalogue.record(index).tags;
        char main[9] = {}, sub[17] = {};
        std::memcpy(main, t.maintype, 8);
        std::memcpy(sub, t.subtype, 16);
        ItemHandle *item = ops.Img_OpenItem(image, main, sub);
        Expect(item != nullptr, "record " + std::to_string(index) + " is not found by its tags");
        if (item == nullptr) return false;
        Expect(item->index == index, "the tags of record " + std::to_string(index) + " find record " +
                                         std::to_string(item->index));
        stream.OpenItem(ops, image, item);
        return true;
    };
    reading.read = [&](uint8_t *buffer, uint32_t length) {
        const uint32_t got = stream.Read(buffer, length);
        if (catalogue.Reachable(current)) return got;
        const uint32_t want = Img_ReadItemData(image, &core_item, core_bytes.data(), length);
        Expect(got == want && std::memcmp(buffer, core_bytes.data(), got) == 0,
               "record " + std::to_string(current) + " at byte " + std::to_string(core_at) + ": the library read " +
                   std::to_string(got) + " bytes by its index, Img_ReadItemData " + std::to_string(want) +
                   " (or other bytes)");
        core_at += want;
        return got;
    };
    reading.close = [&] { stream.Close(); };
    std::vector<uint8_t> buffer(kStep);
    const CheckReport report = CheckRecords(catalogue, reading, buffer.data(), kStep);
    Img_Close(image);

    Expect(report.rows.size() == catalogue.count(), "a row for every record");
    Expect(report.complete + report.cut_short + report.outside + report.stored_short + report.left_out +
                   report.read_errors == report.rows.size(),
           "the counts add up to the rows");
    Expect(report.read_errors == 0 && report.left_out == 0, "every record read, none refused");
    for (uint32_t i = 0; i < report.rows.size(); ++i) {
        const CheckRow &row = report.rows[i];
        const std::string which = "record " + std::to_string(i);
        Expect(row.index == i, "rows in index order");
        const RawRecord &r = raw[i];
        Expect(row.held == r.held, which + ": the file holds " + std::to_string(r.held) + " of its bytes, the row says " +
                                       std::to_string(row.held));
        Expect(HeldBytes(catalogue, i) == r.held, which + ": HeldBytes");
        Expect(row.read == r.held, which + ": read " + std::to_string(row.read) + " of the " +
                                       std::to_string(r.held) + " bytes the file holds");
        Expect((row.result == RecordResult::kComplete) == (row.read == r.filelen),
               which + ": complete exactly when filelen bytes came");
        Expect(row.result == RawResult(r, filesize),
               which + ": result " + ResultName(row.result) + ", not " + ResultName(RawResult(r, filesize)));
        const std::string result = ResultText(catalogue, row);
        Expect(!result.empty(), which + ": no result text");
        if (row.result == RecordResult::kCutShort)
            Expect(result == "cut short: the file holds " + std::to_string(r.held) + " of " +
                                 std::to_string(r.filelen) + " bytes",
                   which + ": " + result);

        // The notes: reading by index exactly when the tags find another
        // record, an overlap exactly when one overlaps, and nothing else.
        const bool hidden = r.found != i;
        bool overlapping = false;
        for (uint32_t j = 0; j < raw.size() && !overlapping; ++j) overlapping = RawOverlap(raw, i, j);
        Expect(row.by_index == hidden, which + ": read by its index exactly when its tags do not reach it");
        Expect((row.overlaps >= 0) == overlapping, which + ": an overlap noted exactly when there is one");
        const std::string notes = NoteText(catalogue, row);
        const std::string index_note = "read by its index (its tags find record " + std::to_string(r.found) + ")";
        Expect((notes.find("read by its index") != std::string::npos) == hidden,
               which + ": notes '" + notes + "' against its tags reaching it");
        if (hidden) Expect(notes.compare(0, index_note.size(), index_note) == 0, which + ": notes '" + notes + "'");
        const size_t at = notes.find("overlaps record ");
        Expect((at != std::string::npos) == overlapping, which + ": notes '" + notes + "' against its overlaps");
        if (at != std::string::npos) {
            const std::string number = notes.substr(at + 16);
            const bool digits = !number.empty() && number.size() <= 10 &&
                                std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
            const uint64_t other = digits ? std::stoull(number) : UINT64_MAX;
            Expect(other < raw.size() && RawOverlap(raw, i, static_cast<uint32_t>(other)),
                   which + ": notes '" + notes + "' name a record that does not overlap it");
        }
        Expect(notes.empty() == (!hidden && !overlapping), which + ": notes '" + notes + "'");
        Expect(notes == (hidden && overlapping ? index_note + "; overlaps record " + std::to_string(row.overlaps)
                         : hidden              ? index_note
                         : overlapping         ? "overlaps record " + std::to_string(row.overlaps)
                                               : std::string()),
               which + ": notes '" + notes + "'");
        std::string record;
        JsonWriter json(&record);
        json.BeginObject(JsonWriter::kInline);
        RecordJson(json, catalogue, i);
        json.EndObject();
        ExpectJson(record, which + " as JSON");
        ExpectJson(JsonString(ResultText(catalogue, row)), which + ": result as JSON");
        if (!catalogue.Reachable(i)) Expect(!HiddenText(catalogue, i).empty(), which + ": no text for a hidden record");
    }
    Expect(!SummaryText(report).empty(), "no summary");
    Expect(!HeadText(kPath, catalogue).empty(), "no head text");
    std::string head;
    JsonWriter json(&head);
    json.BeginObject(JsonWriter::kLines);
    HeadJson(json, kPath, catalogue);
    json.EndObject();
    ExpectJson(head, "head as JSON");
}

// A refusal for the bytes' own reasons tells them as the header gives them.
void CheckRefusal(const OpenFailure &failure, const std::vector<uint8_t> &file) {
    const std::string text = Describe(failure, kPath);
    switch (failure.kind) {
    case OpenFailure::kTooShort:
        Expect(file.size() < 80 && failure.have == file.size(), "too short: " + text);
        break;
    case OpenFailure::kTooManyItems:
        Expect(failure.count >= kCountLimit, "too many items: " + text);
        break;
    case OpenFailure::kTableOutside:
        Expect(failure.count < kCountLimit && failure.need == uint64_t{failure.count} * kRecord &&
                   failure.have == file.size() && failure.at + failure.need > file.size(),
               "the table's figures of: " + text);
        break;
    case OpenFailure::kNoSignature:
    case OpenFailure::kNoMemory:
        break;
    default:
        Expect(false, "a refusal that bytes in memory cannot have: " + text);
    }
}

} // namespace

namespace varnelo::fuzzing {

Outcome DriveTool(const uint8_t *data, size_t size) {
    t_failure.clear();
    Outcome out;
    const int64_t allocations = Faults::LiveAllocations();
    const int64_t files = Faults::OpenFiles();
    const std::vector<uint8_t> file = ContainerFile(data, size);
    varnelo::testing::MemoryFiles::Serve(kPath, file.data(), file.size());
    {
        Catalogue catalogue;
        OpenFailure failure;
        const varnelo::fuzzing::PlainContainer plain = varnelo::fuzzing::PlainForm(file);
        const bool read = CatalogueFromBytes(file, &catalogue, &failure);
        Expect(read == plain.opens, read ? "the catalogue read a file that is no container"
                                         : "the catalogue refused a container: " + Describe(failure, kPath));
        if (!read) CheckRefusal(failure, file);
        if (read) {
            out.opened = true;
            out.items = catalogue.count();
            if (plain.opens) CheckContainer(catalogue, plain, file.size());
        } else {
            ImageHandle *image = Img_Open(kPath);
            Img_Close(image);
            Expect(image == nullptr, "Img_Open opened what the catalogue refused");
            Expect(!Describe(failure, kPath).empty(), "a failure without a description");
        }
    }
    varnelo::testing::MemoryFiles::Unserve(kPath);
    Expect(Faults::LiveAllocations() == allocations,
           std::to_string(Faults::LiveAllocations() - allocations) + " allocations outstanding");
    Expect(Faults::OpenFiles() == files, std::to_string(Faults::OpenFiles() - files) + " files open");
    out.clean = t_failure.empty();
    out.failure = t_failure;
    return out;
}

} // namespace varnelo::fuzzing
