// The reference host's own container reading, driven by one hostile input:
// the catalogue that `varnelo list` and `varnelo check` read through the
// linked core, the record check that reads every record to its end through
// the operations (by its tags, or by its index where they do not reach it),
// and the texts and JSON that describe what was found. The input is the
// same as the reader driver's (driver.h) and is served from memory by the
// test platform layer. The run is not clean when
//   - the catalogue and Img_Open disagree on whether the file is a container,
//     or a failure is described by an empty text;
//   - a lookup by tags finds another record than the catalogue says;
//   - the check's report does not add up, or a record read other than the
//     bytes the file holds of it (the file is whole, so no read may fail);
//   - JSON output is not valid UTF-8 or holds a raw control character, a
//     tag's text does not parse back to its bytes, or the list table holds
//     anything but printable ASCII;
//   - a file name that extract-all would make is empty, holds a separator, a
//     control byte or a dot-dot, starts with a dot, ends in a dot or space,
//     is a Windows device name, or is not distinct ignoring case;
//   - an allocation or an open file is left behind.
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
#include "core_link.h"
#include "driver.h"
#include "listing.h"
#include "names.h"
#include "output.h"
#include "support/fault.h"

namespace {

using namespace varnelo::tool;
using varnelo::testing::Faults;

constexpr char kPath[] = "memory:tool.img";
constexpr uint32_t kStep = 4096; // a multiple of 16, as the tool's own reads

// The first check that failed in this run; empty while all held.
thread_local std::string t_failure;

void Expect(bool ok, const std::string &what) {
    if (!ok && t_failure.empty()) t_failure = what;
}

// JSON text: valid UTF-8, and no control character but the line feeds
// between members.
void ExpectJson(const std::string &json, const std::string &what) {
    Expect(IsUtf8(json), what + ": not UTF-8");
    for (const char c : json)
        Expect(static_cast<unsigned char>(c) >= 0x20 || c == '\n', what + ": raw control character");
}

// Printable ASCII and line feeds only, as tags are shown.
void ExpectPlainText(const std::string &text, const std::string &what) {
    for (const char c : text)
        Expect((c >= 0x20 && c < 0x7F) || c == '\n', what + ": a byte that is not printable ASCII");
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
    std::vector<RecordTags> tags;
    Table table({{"index", Table::kRight}, {"maintype", Table::kLeft}, {"subtype", Table::kLeft}});
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        const RecordTags &t = catalogue.records[i].tags;
        tags.push_back(t);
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

    const std::vector<std::string> names = ItemFileNames(tags);
    Expect(names.size() == tags.size(), "a file name for every record");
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

void CheckContainer(const Catalogue &catalogue) {
    CheckNames(catalogue);
    ImageHandle *image = Img_Open(kPath);
    Expect(image != nullptr, "the catalogue was read, but Img_Open failed");
    if (image == nullptr) return;
    Expect(varnelo::container::ItemCount(*image) == catalogue.count(), "record counts differ");

    ItemHandle *item = nullptr;
    RecordReading reading;
    reading.by_index = true;
    reading.open = [&](uint32_t index, bool by_tags) {
        if (!by_tags) {
            item = OpenLinkedItemAt(image, index);
            return item != nullptr;
        }
        char main[9] = {}, sub[17] = {};
        std::memcpy(main, catalogue.records[index].tags.maintype, 8);
        std::memcpy(sub, catalogue.records[index].tags.subtype, 16);
        item = Img_OpenItem(image, main, sub);
        Expect(item != nullptr, "record " + std::to_string(index) + " is not found by its tags");
        if (item == nullptr) return false;
        Expect(item->index == index, "the tags of record " + std::to_string(index) + " find record " +
                                         std::to_string(item->index));
        return true;
    };
    reading.read = [&](uint8_t *buffer, uint32_t length) { return Img_ReadItemData(image, item, buffer, length); };
    reading.close = [&] {
        Img_CloseItem(image, item);
        item = nullptr;
    };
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
        Expect(row.held == HeldBytes(catalogue, i), which + ": held bytes");
        Expect(row.read == row.held, which + ": read " + std::to_string(row.read) + " of the " +
                                         std::to_string(row.held) + " bytes the file holds");
        Expect((row.result == RecordResult::kComplete) == (row.read == catalogue.records[i].filelen),
               which + ": complete exactly when filelen bytes came");
        Expect(!ResultText(catalogue, row).empty(), which + ": no result text");
        NoteText(catalogue, row);
        ExpectJson(RecordJson(catalogue, i), which + " as JSON");
        ExpectJson(JsonString(ResultText(catalogue, row)), which + ": result as JSON");
        if (!catalogue.Reachable(i)) Expect(!HiddenText(catalogue, i).empty(), which + ": no text for a hidden record");
    }
    Expect(!SummaryText(report).empty(), "no summary");
    Expect(!HeadText(kPath, catalogue).empty(), "no head text");
    ExpectJson(HeadJson(kPath, catalogue), "head as JSON");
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
        if (ReadCatalogue(kPath, &catalogue, &failure)) {
            out.opened = true;
            out.items = catalogue.count();
            CheckContainer(catalogue);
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
