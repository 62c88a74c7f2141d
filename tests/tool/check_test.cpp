// The catalogue's lookups and overlaps, the record check, the output forms
// and the progress bar, in-process on catalogues of containers made in
// memory.
#include <gtest/gtest.h>

#include <chrono>
#if !defined(_WIN32)
#include <fnmatch.h>
#endif
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "catalogue.h"
#include "check.h"
#include "json_writer.h"
#include "listing.h"
#include "output.h"
#include "pattern.h"
#include "progress.h"
#include "support/builder.h"
#include "tool/json_bytes.h"

namespace {

using namespace varnelo::tool;

// A record of a test container: its tags, where its data would lie and its
// lengths. The data itself is never written: the tests read through their
// own callbacks.
struct Rec {
    std::string main, sub;
    uint32_t offset = 0, storelen = 0, filelen = 0;
};

// The catalogue of a container made in memory with these records, its
// table right after the header, `filesize` bytes long (at least as long as
// the header and the table). Fails the test when it does not open.
Catalogue Make(const std::vector<Rec> &records, uint64_t filesize = 0, bool enciphered = false) {
    varnelo::testing::ContainerBuilder b(enciphered);
    for (const Rec &r : records) b.add({r.main, r.sub, {}, r.offset, r.storelen, r.filelen, false});
    std::vector<uint8_t> bytes = b.bytes();
    EXPECT_GE(std::max<uint64_t>(filesize, bytes.size()), bytes.size());
    bytes.resize(std::max<uint64_t>(filesize, bytes.size()), 0);
    Catalogue c;
    OpenFailure failure;
    EXPECT_TRUE(CatalogueFromBytes(std::move(bytes), &c, &failure)) << Describe(failure, "memory");
    return c;
}

// The record Img_OpenItem finds for each record's own tags: the first with
// both tags, or the first "VIDEZOR " one whatever the subtype.
TEST(Catalogue, FoundFollowsTheReadersScan) {
    const Catalogue c = Make({{"ALPHA", "settings"},   {"ALPHA", "payload"},
                              {"ALPHA", "settings"},   {"alpha", "settings"},
                              {"VIDEZOR ", "one"},     {"VIDEZOR ", "two"},
                              {"VIDEZOR", "two"},      {std::string("A\0B", 3), "x"},
                              {std::string("A\0C", 3), "x"}, {"VIDEZOR ", "one"}});
    const uint32_t want[] = {0, 1, 0, 3, 4, 4, 6, 7, 8, 4};
    ASSERT_EQ(c.count(), 10u);
    for (uint32_t i = 0; i < c.count(); ++i) {
        EXPECT_EQ(c.record(i).found, want[i]) << i;
        EXPECT_EQ(c.Reachable(i), want[i] == i) << i;
    }
    // Find takes full-width tags, as Img_OpenItem compares them.
    const uint8_t alpha[8] = {'A', 'L', 'P', 'H', 'A'}, settings[16] = {'s', 'e', 't', 't', 'i', 'n', 'g', 's'};
    const uint8_t videzor[8] = {'V', 'I', 'D', 'E', 'Z', 'O', 'R', ' '}, none[16] = {};
    EXPECT_EQ(c.Find(alpha, settings), 0u);
    EXPECT_EQ(c.Find(videzor, none), 4u);
    EXPECT_EQ(c.Find(alpha, none), c.count());
}

// The catalogue of a builder's container holds its form, size and table
// offset, and every record's fields as the builder placed them.
TEST(Catalogue, FromContainerBytes) {
    varnelo::testing::ContainerBuilder b(true);
    b.table_at(96);
    b.add({"ALPHA", "settings", std::vector<uint8_t>(40, 1)});
    varnelo::testing::ItemDesc longer{"MEDIA", std::string("pay\0load", 8), std::vector<uint8_t>(100, 2)};
    longer.filelen = 90;
    b.add(longer);
    b.add({"ALPHA", "settings", std::vector<uint8_t>(3, 3)});
    std::vector<uint8_t> bytes = b.bytes();
    ASSERT_LT(bytes.size(), 12345u);
    bytes.resize(12345, 0);
    Catalogue c;
    OpenFailure failure;
    ASSERT_TRUE(CatalogueFromBytes(std::move(bytes), &c, &failure)) << Describe(failure, "memory");
    EXPECT_TRUE(c.enciphered);
    EXPECT_EQ(c.filesize, 12345u);
    EXPECT_EQ(c.itemoffset, 96u);
    ASSERT_EQ(c.count(), 3u);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(c.record(i).offset, b.placed(i).offset) << i;
        EXPECT_EQ(c.record(i).storelen, b.placed(i).storelen) << i;
        EXPECT_EQ(c.record(i).filelen, b.placed(i).filelen) << i;
    }
    EXPECT_EQ(TagText(c.record(1).tags.subtype, kSubTypeBytes), "pay\\0load");
    EXPECT_EQ(c.record(2).found, 0u);
    EXPECT_EQ(c.FileName(2), "ALPHA.settings~2");
    // Its bytes, read by index at any position, are the builder's.
    const std::vector<uint8_t> want = b.stored(1, 90);
    uint8_t got[100];
    EXPECT_EQ(c.Read(1, 7, got, sizeof got), 83u);
    EXPECT_EQ(std::vector<uint8_t>(got, got + 83), std::vector<uint8_t>(want.begin() + 7, want.end()));
    EXPECT_EQ(c.Read(1, 90, got, sizeof got), 0u);

    // A block that holds no container tells why, as the tool says it.
    Catalogue none;
    EXPECT_FALSE(CatalogueFromBytes(std::vector<uint8_t>(12, 0), &none, &failure));
    EXPECT_EQ(Describe(failure, "x"), "'x' is not an image container: it is too short for a header (12 bytes; a "
                                      "header is 80)");
    EXPECT_EQ(none.count(), 0u);
}

TEST(Catalogue, OverlapsNameARecordThatReallyOverlaps) {
    struct Case {
        const char *what;
        bool enciphered;
        std::vector<std::pair<uint32_t, uint32_t>> extents; // offset, storelen
        std::vector<int64_t> want;
    } cases[] = {
        {"apart", false, {{100, 10}, {110, 10}, {200, 5}}, {-1, -1, -1}},
        {"one byte shared", false, {{100, 11}, {110, 10}}, {1, 0}},
        {"same place", false, {{100, 10}, {100, 10}}, {1, 0}},
        {"empty extents overlap nothing", false, {{100, 0}, {100, 10}, {105, 0}}, {-1, -1, -1}},
        {"inside a long one", false, {{0, 1000}, {10, 5}, {500, 5}, {2000, 1}}, {1, 0, 0, -1}},
        {"chain", false, {{0, 10}, {5, 10}, {12, 10}, {30, 1}}, {1, 0, 1, -1}},
        {"later index starts first", false, {{50, 10}, {0, 55}}, {1, 0}},
        // Enciphered data fills whole blocks: 10 stored bytes take 16.
        {"blocks", true, {{100, 10}, {112, 4}}, {1, 0}},
        {"blocks apart", true, {{100, 10}, {116, 4}}, {-1, -1}},
    };
    for (const Case &c : cases) {
        std::vector<Rec> records;
        for (const auto &[offset, storelen] : c.extents) records.push_back({"A", "b", offset, storelen, storelen});
        const Catalogue cat = Make(records, 0, c.enciphered);
        const std::vector<int64_t> got = Overlaps(cat);
        EXPECT_EQ(got, c.want) << c.what;
        // Whatever is named must really overlap.
        for (uint32_t i = 0; i < cat.count(); ++i) {
            if (got[i] < 0) continue;
            const auto j = static_cast<uint32_t>(got[i]);
            const uint64_t a0 = cat.record(i).offset, a1 = a0 + StoredBytes(cat, i);
            const uint64_t b0 = cat.record(j).offset, b1 = b0 + StoredBytes(cat, j);
            EXPECT_TRUE(i != j && a0 < b1 && b0 < a1) << c.what << " " << i << " " << j;
        }
    }
}

// A reader over a file in memory that behaves as the library does: it
// delivers at most min(storelen, filelen) bytes, and only what the file
// holds (whole blocks when enciphered). `refuse` makes open fail for one
// record, `stop_after` makes reads stop early for one record.
struct MemoryReader {
    const Catalogue *cat;
    int64_t refuse = -1;
    int64_t stop_at = -1;
    uint32_t stop_after = 0;
    uint32_t index = 0;
    uint64_t pos = 0;
    std::vector<std::pair<uint32_t, bool>> opened;

    RecordReading Reading(bool by_index) {
        RecordReading r;
        r.by_index = by_index;
        r.open = [this](uint32_t i, bool by_tags) {
            opened.emplace_back(i, by_tags);
            if (i == refuse) return false;
            index = i;
            pos = 0;
            return true;
        };
        r.read = [this](uint8_t *, uint32_t length) -> uint32_t {
            uint64_t limit = HeldBytes(*cat, index);
            if (index == stop_at) limit = std::min<uint64_t>(limit, stop_after);
            const uint64_t n = std::min<uint64_t>(length, limit - std::min(limit, pos));
            pos += n;
            return static_cast<uint32_t>(n);
        };
        r.close = [] {};
        return r;
    }
};

TEST(Check, TellsEachRecordAndCountsThem) {
    const Catalogue cat = Make({
                                   {"ALPHA", "settings", 100, 40, 40},   // complete
                                   {"MEDIA", "payload", 9950, 100, 100}, // cut short: 50 of 100
                                   {"NOTES", "readme", 20000, 10, 10},   // outside: starts past the end
                                   {"NOTES", "short", 200, 20, 40},      // stored shorter
                                   {"ALPHA", "settings", 300, 8, 8},     // hidden by record 0
                                   {"EMPTY", "x", 50000, 0, 0},          // empty: complete wherever it is
                                   {"MEDIA", "twice", 110, 10, 10},      // inside record 0's bytes
                                   {"NOTES", "refused", 400, 10, 10},    // the reader refuses to open it
                                   {"NOTES", "stops", 500, 100, 100},    // the reader stops after 32
                               },
                               10000);
    MemoryReader reader{&cat};
    reader.refuse = 7;
    reader.stop_at = 8;
    reader.stop_after = 32;
    uint8_t buffer[64];

    const CheckReport report = CheckRecords(cat, reader.Reading(true), buffer, sizeof buffer);
    ASSERT_EQ(report.rows.size(), cat.count());
    const RecordResult want[] = {RecordResult::kComplete,  RecordResult::kCutShort,  RecordResult::kOutside,
                                 RecordResult::kStoredShort, RecordResult::kComplete, RecordResult::kComplete,
                                 RecordResult::kComplete,  RecordResult::kReadError, RecordResult::kReadError};
    const char *text[] = {
        "complete",
        "cut short: the file holds 50 of 100 bytes",
        "outside the file: the data would start at 20000, the file has 10000 bytes",
        "stored shorter than its length: 20 of 40 bytes stored",
        "complete",
        "complete",
        "complete",
        "read error: 0 of 10 bytes came",
        "read error: 32 of 100 bytes came",
    };
    const char *notes[] = {"overlaps record 6", "", "", "", "read by its index (its tags find record 0)", "",
                           "overlaps record 0", "", ""};
    for (uint32_t i = 0; i < cat.count(); ++i) {
        EXPECT_EQ(report.rows[i].index, i);
        EXPECT_EQ(report.rows[i].result, want[i]) << i;
        EXPECT_EQ(ResultText(cat, report.rows[i]), text[i]) << i;
        EXPECT_EQ(NoteText(cat, report.rows[i]), notes[i]) << i;
    }
    EXPECT_EQ(report.rows[1].read, 50u);
    EXPECT_EQ(report.rows[3].read, 20u);
    EXPECT_FALSE(report.AllWhole());
    EXPECT_EQ(SummaryText(report), "9 records: 4 present and readable, 1 cut short, 1 outside the file, 1 stored "
                                   "shorter than its length, 2 read errors; 2 overlap another record");
    // Record 4 was opened by its index, the others by their tags.
    for (const auto &[index, by_tags] : reader.opened) EXPECT_EQ(by_tags, index != 4) << index;
}

// Without reading by index, a record that its tags cannot reach is left out
// and never opened; everything else reads whole.
TEST(Check, LeavesOutWhatOnlyAnIndexReaches) {
    const Catalogue cat = Make({{"ALPHA", "settings", 100, 40, 40},
                                {"VIDEZOR ", "one", 200, 17, 17},
                                {"VIDEZOR ", "two", 300, 16, 16},
                                {"ALPHA", "settings", 400, 1, 1}},
                               8192, true);
    MemoryReader reader{&cat};
    uint8_t buffer[32];
    const CheckReport report = CheckRecords(cat, reader.Reading(false), buffer, sizeof buffer);
    EXPECT_EQ(report.complete, 2u);
    EXPECT_EQ(report.left_out, 2u);
    EXPECT_EQ(report.rows[2].result, RecordResult::kLeftOut);
    EXPECT_EQ(ResultText(cat, report.rows[3]), "not reachable by its tags: left out (they find record 0)");
    EXPECT_EQ(NoteText(cat, report.rows[3]), "");
    EXPECT_EQ(reader.opened.size(), 2u);
    EXPECT_EQ(SummaryText(report),
              "4 records: 2 present and readable, 2 left out: not reachable through the plug-in");
    EXPECT_FALSE(report.AllWhole());

    const CheckReport none = CheckRecords(Catalogue{}, reader.Reading(false), buffer, sizeof buffer);
    EXPECT_TRUE(none.AllWhole());
    EXPECT_EQ(SummaryText(none), "0 records: 0 present and readable");
}

// The bytes handed on for a digest are the record's first filelen bytes, in
// order, never more than were asked for in one read, however many a reader
// claims: one that delivers whole blocks past filelen, and one that claims
// more than the buffer holds.
TEST(Check, HandsOnTheFilelenBytesAlone) {
    const Catalogue cat = Make({{"A", "blocks", 100, 64, 37}, {"A", "claims", 200, 100, 100}}, 1u << 20);
    constexpr uint32_t kLength = 32;
    uint32_t index = 0;
    uint64_t pos = 0;
    std::vector<std::string> handed(cat.count());
    std::vector<uint32_t> largest(cat.count(), 0);
    RecordReading reading;
    reading.by_index = true;
    reading.open = [&](uint32_t i, bool) {
        index = i;
        pos = 0;
        return true;
    };
    reading.read = [&](uint8_t *buffer, uint32_t length) -> uint32_t {
        // Byte k of record i is 'a' + (k % 26), for record 0 past filelen too.
        const uint64_t end = index == 0 ? 48 : cat.record(index).filelen;
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(length, end - std::min(end, pos)));
        for (uint32_t k = 0; k < n; ++k) buffer[k] = static_cast<uint8_t>('a' + (pos + k) % 26);
        pos += n;
        return index == 1 && n > 0 ? n + 1000 : n; // record 1 claims 1000 bytes more
    };
    reading.close = [] {};
    reading.data = [&](const uint8_t *data, uint32_t n) {
        handed[index].append(reinterpret_cast<const char *>(data), n);
        largest[index] = std::max(largest[index], n);
    };
    std::vector<uint8_t> buffer(kLength);
    const CheckReport report = CheckRecords(cat, reading, buffer.data(), kLength);
    for (uint32_t i = 0; i < cat.count(); ++i) {
        EXPECT_EQ(report.rows[i].result, RecordResult::kComplete) << i;
        std::string want;
        for (uint32_t k = 0; k < cat.record(i).filelen; ++k) want += static_cast<char>('a' + k % 26);
        EXPECT_EQ(handed[i], want) << i;
        EXPECT_LE(largest[i], kLength) << i;
    }
}

// What extract-all says of a record whose data ended early is the text of
// check's row for it, the singular for a length of one byte included.
TEST(Check, ShortfallTextIsTheRowsText) {
    const Catalogue cat = Make({
                                   {"MEDIA", "payload", 9950, 100, 100}, // cut short
                                   {"NOTES", "readme", 20000, 10, 10},   // outside
                                   {"NOTES", "short", 200, 0, 1},        // nothing stored of one byte
                                   {"NOTES", "stops", 500, 100, 100},    // the reader stops after 32
                                   {"NOTES", "one", 9900, 1, 1},         // complete: one byte
                               },
                               10000);
    MemoryReader reader{&cat};
    reader.stop_at = 3;
    reader.stop_after = 32;
    uint8_t buffer[64];
    const CheckReport report = CheckRecords(cat, reader.Reading(true), buffer, sizeof buffer);
    const char *text[] = {
        "cut short: the file holds 50 of 100 bytes",
        "outside the file: the data would start at 20000, the file has 10000 bytes",
        "stored shorter than its length: 0 of 1 byte stored",
        "read error: 32 of 100 bytes came",
    };
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ResultText(cat, report.rows[i]), text[i]) << i;
        EXPECT_EQ(ShortfallText(cat, i, report.rows[i].read), text[i]) << i;
        EXPECT_EQ(Shortfall(cat, i, report.rows[i].read), report.rows[i].result) << i;
    }
    EXPECT_EQ(report.rows[4].result, RecordResult::kComplete);
    EXPECT_EQ(SummaryText(report), "5 records: 1 present and readable, 1 cut short, 1 outside the file, 1 stored shorter than "
                                   "its length, 1 read error");
}

// Enciphered data is read in whole blocks: a file that ends inside the
// last block holds only the blocks before it.
TEST(Check, HeldBytesCountWholeBlocksWhenEnciphered) {
    const std::vector<Rec> records = {{"A", "b", 4100, 40, 40}, {"A", "c", 4100, 40, 20}, {"A", "d", 4130, 5, 5}};
    const Catalogue plain = Make(records, 4130);
    EXPECT_EQ(HeldBytes(plain, 0), 30u);
    EXPECT_EQ(HeldBytes(plain, 1), 20u);
    EXPECT_EQ(HeldBytes(plain, 2), 0u);
    const Catalogue enciphered = Make(records, 4130, true);
    EXPECT_EQ(HeldBytes(enciphered, 0), 16u);
    EXPECT_EQ(HeldBytes(enciphered, 1), 16u);
    EXPECT_EQ(HeldBytes(enciphered, 2), 0u);
}

// Patterns match as fnmatch() with FNM_NOESCAPE does (and, where the system
// has fnmatch, exactly as it does): wildcards over any byte, '/' included,
// sets, ranges and their negation, a backslash as itself, letter case kept.
TEST(Pattern, MatchesAsFnmatchWithoutEscapes) {
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"*", "", true},           {"*", "NOTE.intro", true},       {"NOTE.*", "NOTE.intro", true},
        {"note.*", "NOTE.intro", false}, {"*.intro", "NOTE.intro", true}, {"*o", "NOTE.intro", true},
        {"N?TE*", "NOTE.intro", true},  {"N?TE", "NTE", false},           {"?", "", false},
        {"a*b*c", "axxbyyc", true},    {"a*b*c", "axxbyy", false},       {"**a", "a", true},
        {"a*", "a/b", true},           {"*b", "a/b", true},              {"[NM]OTE*", "MOTE.x", true},
        {"[!N]OTE*", "NOTE.x", false}, {"[^N]OTE*", "MOTE.x", true},     {"[a-c]x", "bx", true},
        {"[a-c]x", "dx", false},       {"[]a]", "]", true},              {"[!]a]", "b", true},
        {"[a-]", "-", true},           {"[", "[", true},                 {"[ab", "[ab", true},
        {"a\\*", "a\\bc", true},       {"a\\*", "a*", false},             {"\\x20*", "\\x20 b", true},
        {"ALPHA\\x20 *", "ALPHA\\x20 settings", true}, {"*[0-9]", "NOTE.readme~4", true},
        {"caf\xc3\xa9.*", "caf\xc3\xa9.a b", true}, {"caf?.*", "caf\xc3\xa9.x", false}, // a byte each
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PatternMatches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
#if !defined(_WIN32)
        EXPECT_EQ(fnmatch(c.pattern, c.text, FNM_NOESCAPE) == 0, c.match) << "fnmatch " << c.pattern << " " << c.text;
#endif
    }
}

// Patterns select by file name or by tags as list shows them, several
// meaning any; those that select nothing are told.
TEST(Pattern, SelectsByFileNameOrTags) {
    const Catalogue cat = Make({{"NOTES", "readme"}, {"NOTES", "readme"}, {"ALPHA ", "settings"}, {"MEDIA", "payload"}});
    std::vector<std::string> unmatched;
    EXPECT_EQ(SelectRecords(cat, {}, &unmatched), std::vector<bool>(4, true));
    EXPECT_EQ(SelectRecords(cat, {"NOTES.readme~1"}, &unmatched), (std::vector<bool>{false, true, false, false}));
    EXPECT_EQ(SelectRecords(cat, {"NOTES readme"}, &unmatched), (std::vector<bool>{true, true, false, false}));
    EXPECT_EQ(SelectRecords(cat, {"ALPHA\\x20 *", "*.payload", "nothing*", "notes*"}, &unmatched),
              (std::vector<bool>{false, false, true, true}));
    EXPECT_EQ(unmatched, (std::vector<std::string>{"nothing*", "notes*"}));
}

TEST(Output, JsonStringIsValidUtf8ForAnyBytes) {
    struct Case {
        std::string bytes, json;
    } cases[] = {
        {"plain/path.img", "\"plain/path.img\""},
        {"q\"b\\s", "\"q\\\"b\\\\s\""},
        {"\x01\n\x7f", "\"\\u0001\\u000a\\u007f\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
        {"\xc3", "\"\xef\xbf\xbd\""},                           // cut short
        {"\xe2\x82", "\"\xef\xbf\xbd\""},                       // one maximal subpart
        {"\xc0\xaf", "\"\xef\xbf\xbd\xef\xbf\xbd\""},           // overlong
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // a surrogate
        {"\xf4\x90\x80\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""}, // past U+10FFFF
        {"\x80x", "\"\xef\xbf\xbdx\""},
    };
    for (const Case &c : cases) {
        const std::string got = JsonString(c.bytes);
        EXPECT_EQ(got, c.json) << c.bytes;
        EXPECT_TRUE(IsUtf8(got)) << c.bytes;
    }
    EXPECT_FALSE(IsUtf8("a\xff"));
    // Every single byte value, alone and between letters: valid UTF-8, and
    // every control character escaped as \u00XX.
    for (int b = 0; b < 256; ++b) {
        for (const std::string &s : {std::string(1, static_cast<char>(b)), std::string("x") + static_cast<char>(b) + "y"}) {
            const std::string got = JsonString(s);
            EXPECT_TRUE(IsUtf8(got)) << b;
            EXPECT_EQ(varnelo::testing::JsonBytesFault(got), "") << b;
            if (b < 0x20 || b == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(b));
                EXPECT_NE(got.find(escaped), std::string::npos) << b << ": " << got;
            }
        }
    }
}

// The JSON members of a record and of the head, as list and check print
// them, for every byte value in either tag and every byte but '/' in the
// image's file name: valid UTF-8, no raw control character.
TEST(Output, RecordAndHeadJsonForEveryByte) {
    using varnelo::testing::JsonBytesFault;
    for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        const Catalogue cat = Make({{std::string{c, 'm', c}, std::string("s") + c + std::string(14, c)},
                                    {std::string(8, c), std::string(16, c)}});
        for (uint32_t i = 0; i < cat.count(); ++i) {
            std::string json;
            JsonWriter writer(&json);
            writer.BeginObject(JsonWriter::kInline);
            RecordJson(writer, cat, i);
            writer.EndObject();
            EXPECT_EQ(JsonBytesFault(json), "") << "byte " << b << ", record " << i << ": " << json;
        }
        if (b == 0 || c == '/') continue;
        const std::string path = std::string("dir/") + c + "name" + c + ".img";
        std::string head;
        JsonWriter writer(&head);
        writer.BeginObject(JsonWriter::kLines);
        HeadJson(writer, path.c_str(), cat);
        writer.Key("items");
        writer.BeginArray(JsonWriter::kLines);
        writer.EndArray();
        writer.EndObject();
        EXPECT_EQ(JsonBytesFault(head), "") << "byte " << b << ": " << head;
    }
}

TEST(Output, TablesAlignAndNeverEndInSpaces) {
    Table t({{"index", Table::kRight}, {"name", Table::kLeft}, {"note", Table::kLeft}});
    t.Add({"0", "ALPHA", ""});
    t.Add({"12", "a", "hidden"});
    EXPECT_EQ(t.Text(), "index  name   note\n"
                        "    0  ALPHA\n"
                        "   12  a      hidden\n");
    // Printed in two passes, measured first, the lines are the same.
    Table two({{"index", Table::kRight}, {"name", Table::kLeft}, {"note", Table::kLeft}});
    const std::vector<std::vector<std::string>> rows = {{"0", "ALPHA", ""}, {"12", "a", "hidden"}};
    for (const auto &row : rows) two.Measure(row);
    std::string text = two.Heading();
    for (const auto &row : rows) text += two.Line(row);
    EXPECT_EQ(text, t.Text());
    EXPECT_TRUE(two.Empty());
}

// The bar fits the terminal, last column left free, at every width, and
// takes the width that the other parts leave.
TEST(Output, ProgressLineFitsEveryWidth) {
    EXPECT_EQ(ProgressLine(5u << 20, 12u << 20, 80),
              " 41% [" + std::string(22, '#') + std::string(32, '.') + "]   5.0 of 12.0 MiB");
    EXPECT_EQ(ProgressLine(1, 2, 30), " 50% [###########...........]"); // no room for the counts
    EXPECT_EQ(ProgressLine(1, 2, 14), " 50% [###...]");
    EXPECT_EQ(ProgressLine(1, 2, 12), " 50%"); // a bar narrower than 5 is no bar
    EXPECT_EQ(ProgressLine(1, 2, 8), " 50%");
    EXPECT_EQ(ProgressLine(1, 2, 4), "");
    for (int columns = 0; columns <= 200; ++columns) {
        const std::string line = ProgressLine(3, 7, columns);
        EXPECT_LE(static_cast<int>(line.size()), std::max(columns - 1, 0)) << columns;
        if (columns >= 6) {
            EXPECT_EQ(line.substr(0, 4), " 42%") << columns;
        }
        // Nothing is padded at the end: the bar, or the counts, end the line.
        if (columns >= 13) {
            EXPECT_EQ(static_cast<int>(line.size()), columns - 1) << columns;
        }
    }
}

// The record, the rate and the time left, and what goes first when the
// line narrows: the rate, the counts, then the label (shortened first),
// then the time left.
TEST(Output, ProgressLineTellsRecordRateAndTimeLeft) {
    auto bar = [](int filled, int empty) {
        return " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(empty), '.') +
               "]";
    };
    struct Case {
        const char *what;
        uint64_t done, total;
        double seconds;
        std::string label;
        int columns;
        std::string line;
    } cases[] = {
        // 5 of 12 MiB in 2 s: 2.5 MiB/s, 7 MiB to go: 2.8 s, shown as 0:03.
        {"everything", 5u << 20, 12u << 20, 2.0, "MEDIA.payload", 120,
         "MEDIA.payload  41%" + bar(22, 32) + "   5.0 of 12.0 MiB     2.5 MiB/s   0:03 left"},
        {"no rate", 5u << 20, 12u << 20, 2.0, "MEDIA.payload", 70,
         "MEDIA.payload  41%" + bar(7, 11) + "   5.0 of 12.0 MiB   0:03 left"},
        {"no counts", 5u << 20, 12u << 20, 2.0, "MEDIA.payload", 50,
         "MEDIA.payload  41%" + bar(6, 10) + "   0:03 left"},
        {"label shortened", 5u << 20, 12u << 20, 2.0, "MEDIA.payload", 40, "MEDIA....  41%" + bar(4, 6) +
                                                                               "   0:03 left"},
        {"no label", 5u << 20, 12u << 20, 2.0, "MEDIA.payload", 33, " 41%" + bar(5, 8) + "   0:03 left"},
        {"time left alone", 5u << 20, 12u << 20, 2.0, "", 30, " 41%" + bar(4, 6) + "   0:03 left"},
        {"bar alone", 5u << 20, 12u << 20, 2.0, "", 25, " 41%" + bar(7, 10)},
        // Without timing there is no rate and no time left.
        {"untimed", 5u << 20, 12u << 20, 0.0, "record 7", 60, "record 7  41%" + bar(10, 15) + "   5.0 of 12.0 MiB"},
        {"nothing yet", 0, 12u << 20, 1.0, "record 7", 40, "record 7   0%" + bar(0, 23)},
        // The time left at that rate: 1023 s, then 8191 s.
        {"minutes", 1u << 20, 1u << 30, 1.0, "", 70,
         "  0%" + bar(0, 14) + "     1.0 of 1024.0 MiB     1.0 MiB/s  17:03 left"},
        {"hours", 1u << 20, uint64_t{8} << 30, 1.0, "", 70,
         "  0%" + bar(0, 12) + "     1.0 of 8192.0 MiB     1.0 MiB/s  2:16:31 left"},
        {"done", 12u << 20, 12u << 20, 3.0, "x", 50, "x 100%" + bar(10, 0) + "  12.0 of 12.0 MiB   0:00 left"},
        // Control characters and bytes that are not UTF-8 never reach the
        // terminal; UTF-8 text does, cut only between characters.
        {"controls", 1, 2, 0.0, "a\x1b[2Jb\x07\xff\xc2\x85" "c\x7f", 40, "a?[2Jb???c?  50%" + bar(10, 10)},
        {"utf-8", 1, 2, 0.0, "caf\xc3\xa9", 30, "caf\xc3\xa9  50%" + bar(8, 8)},
        {"utf-8 cut", 1, 2, 0.0, "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9", 33,
         "\xc3\xa9\xc3\xa9\xc3\xa9...  50%" + bar(7, 8)},
    };
    for (const Case &c : cases) {
        ProgressFigures figures;
        figures.done = c.done;
        figures.total = c.total;
        figures.seconds = c.seconds;
        figures.label = c.label;
        EXPECT_EQ(ProgressLine(figures, c.columns), c.line) << c.what;
    }

    // At every width: within the line, valid UTF-8, no control byte.
    ProgressFigures figures;
    figures.done = 3u << 20;
    figures.total = 7u << 20;
    figures.seconds = 0.5;
    figures.label = "\xe6\x96\x87\xe5\xad\x97-\x01-NOTES.readme~4";
    for (int columns = 0; columns <= 200; ++columns) {
        const std::string line = ProgressLine(figures, columns);
        EXPECT_LE(static_cast<int>(line.size()), std::max(columns - 1, 0)) << columns;
        EXPECT_TRUE(IsUtf8(line)) << columns;
        for (unsigned char ch : line) EXPECT_TRUE(ch >= 0x20 && ch != 0x7F) << columns;
        if (columns >= 13) {
            EXPECT_NE(line.find("42% ["), std::string::npos) << columns;
        }
    }
}

// What a terminal's line shows after `written`, and the column the cursor
// is left in: '\r' goes back to the start, every other byte fills the next
// column.
struct TerminalLine {
    std::string shown;
    size_t column = 0;
};
TerminalLine Show(const std::string &written) {
    TerminalLine line;
    for (char ch : written) {
        if (ch == '\r') {
            line.column = 0;
            continue;
        }
        if (line.column < line.shown.size()) {
            line.shown[line.column] = ch;
        } else {
            line.shown += ch;
        }
        ++line.column;
    }
    return line;
}

// A file for a bar to draw on, and everything drawn on it so far.
class DrawnFile {
public:
    DrawnFile() : file_(std::fopen(dir_.file("bar").c_str(), "w+b")) {}
    ~DrawnFile() {
        if (file_ != nullptr) std::fclose(file_);
    }
    std::FILE *file() const { return file_; }
    std::string Text() const {
        std::string text;
        std::fseek(file_, 0, SEEK_SET);
        char chunk[256];
        for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, file_)) > 0;) text.append(chunk, n);
        std::fseek(file_, 0, SEEK_END); // the bar writes on at the end
        return text;
    }

private:
    varnelo::testing::TempDir dir_;
    std::FILE *file_;
};

constexpr Progress::Clock::duration kAtOnce = Progress::Clock::duration::zero();

// A clock that stands still until the test moves it; a bar on it tells no
// rate and no time left until it has moved.
struct TestClock {
    Progress::Clock::time_point at{std::chrono::hours(1)};
    std::function<Progress::Clock::time_point()> Now() {
        return [this] { return at; };
    }
};

// A narrower drawing covers the rest of the wider one; Finish blanks as
// many columns as are drawn and leaves the cursor at the start, once; the
// destructor wipes a bar drawn since.
TEST(Progress, FinishLeavesTheLineClean) {
    DrawnFile out;
    ASSERT_NE(out.file(), nullptr);
    int columns = 80;
    const std::string wide = ProgressLine(5u << 20, 12u << 20, 80);
    const std::string narrow = " 50% [###...]";
    const std::string full = ProgressLine(12u << 20, 12u << 20, 14);
    ASSERT_FALSE(full.empty());
    std::string expected;
    {
        TestClock clock;
        Progress bar(true, 12u << 20, out.file(), [&] { return columns; }, kAtOnce, kAtOnce, clock.Now());
        bar.Add(5u << 20);
        expected = "\r" + wide;
        EXPECT_EQ(out.Text(), expected);
        columns = 14;
        bar.Add(1u << 20);
        expected += "\r" + narrow + std::string(wide.size() - narrow.size(), ' ') + "\r" + narrow;
        EXPECT_EQ(out.Text(), expected);
        EXPECT_EQ(Show(expected).shown, narrow + std::string(wide.size() - narrow.size(), ' '));

        bar.Finish();
        expected += "\r" + std::string(narrow.size(), ' ') + "\r";
        EXPECT_EQ(out.Text(), expected);
        const TerminalLine line = Show(expected);
        EXPECT_EQ(line.shown, std::string(wide.size(), ' '));
        EXPECT_EQ(line.column, 0u);
        bar.Finish();
        EXPECT_EQ(out.Text(), expected);

        bar.Add(6u << 20); // drawn again on the next bytes
        expected += "\r" + full;
        EXPECT_EQ(out.Text(), expected);
    }
    expected += "\r" + std::string(full.size(), ' ') + "\r";
    EXPECT_EQ(out.Text(), expected);
    const TerminalLine line = Show(expected);
    EXPECT_EQ(line.shown, std::string(wide.size(), ' '));
    EXPECT_EQ(line.column, 0u);
}

// Nothing is drawn when the bar is off or has nothing to count, before its
// delay, or again within its interval.
TEST(Progress, DrawsOnlyWhenDue) {
    using std::chrono::hours;
    struct Case {
        const char *what;
        bool enabled;
        uint64_t total;
        Progress::Clock::duration delay, interval;
        int drawings; // of the two Adds
    } cases[] = {
        {"off", false, 100, kAtOnce, kAtOnce, 0},
        {"nothing to count", true, 0, kAtOnce, kAtOnce, 0},
        {"before the delay", true, 100, hours(1), kAtOnce, 0},
        {"within the interval", true, 100, kAtOnce, hours(1), 1},
        {"due", true, 100, kAtOnce, kAtOnce, 2},
    };
    for (const Case &c : cases) {
        DrawnFile out;
        ASSERT_NE(out.file(), nullptr);
        {
            TestClock clock;
            Progress bar(c.enabled, c.total, out.file(), [] { return 40; }, c.delay, c.interval, clock.Now());
            bar.Add(30);
            bar.Add(30);
            std::string expected;
            if (c.drawings >= 1) expected += "\r" + ProgressLine(30, 100, 40);
            if (c.drawings >= 2) expected += "\r" + ProgressLine(60, 100, 40);
            EXPECT_EQ(out.Text(), expected) << c.what;
        }
        EXPECT_EQ(Show(out.Text()).shown.find_first_not_of(' '), std::string::npos) << c.what;
    }
}

// The redraw limit in time: nothing before the delay, then at most one
// drawing per interval; each drawing shows the label last set, the rate
// since the bar was made and the time left at that rate.
TEST(Progress, TellsTheRecordRateAndTimeLeftWithinItsRedrawLimit) {
    using std::chrono::milliseconds;
    DrawnFile out;
    ASSERT_NE(out.file(), nullptr);
    TestClock clock;
    const Progress::Clock::time_point start = clock.at;
    const uint64_t total = 100u << 20;
    std::string expected;
    auto line = [&](uint64_t done, double seconds, const char *label) {
        ProgressFigures figures;
        figures.done = done;
        figures.total = total;
        figures.seconds = seconds;
        figures.label = label;
        return ProgressLine(figures, 120);
    };
    {
        Progress bar(true, total, out.file(), [] { return 120; }, milliseconds(300), milliseconds(100), clock.Now());
        struct Step {
            int at_ms;         // since the bar was made
            uint64_t bytes;    // then added
            const char *label; // set before, or null
            const char *shown; // the label drawn; null when nothing is drawn
        } steps[] = {
            {0, 1u << 20, "record 0", nullptr},
            {299, 1u << 20, nullptr, nullptr}, // before the delay
            {300, 1u << 20, nullptr, "record 0"},
            {399, 1u << 20, "record 1", nullptr}, // within the interval
            {400, 1u << 20, nullptr, "record 1"},
            {1000, 5u << 20, "NOTES.readme~4", "NOTES.readme~4"},
        };
        uint64_t done = 0;
        std::string previous;
        for (const Step &step : steps) {
            clock.at = start + milliseconds(step.at_ms);
            if (step.label != nullptr) bar.SetLabel(step.label);
            bar.Add(step.bytes);
            done += step.bytes;
            if (step.shown != nullptr) {
                const std::string now = line(done, step.at_ms / 1000.0, step.shown);
                expected += "\r" + now;
                if (now.size() < previous.size())
                    expected += std::string(previous.size() - now.size(), ' ') + "\r" + now;
                previous = now;
            }
            EXPECT_EQ(out.Text(), expected) << step.at_ms;
        }
        // 10 MiB in a second, 90 to go: 10.0 MiB/s and 0:09 left.
        EXPECT_NE(previous.find("NOTES.readme~4  10% ["), std::string::npos) << previous;
        EXPECT_NE(previous.find("  10.0 of 100.0 MiB    10.0 MiB/s   0:09 left"), std::string::npos) << previous;
        EXPECT_EQ(static_cast<int>(previous.size()), 119);
    }
    const TerminalLine shown = Show(out.Text());
    EXPECT_EQ(shown.shown.find_first_not_of(' '), std::string::npos);
    EXPECT_EQ(shown.column, 0u);
}

// What a signal handler hears of a bar: live from its making to its end,
// and while a line is drawn the wider of the old and the new one, so that a
// wipe at any moment covers it; an off bar is never live.
TEST(Progress, TellsItsWatcherWhatTheLineShows) {
    static std::vector<std::pair<bool, size_t>> heard;
    heard.clear();
    WatchBars([](bool live, size_t drawn) { heard.push_back({live, drawn}); });
    DrawnFile out;
    ASSERT_NE(out.file(), nullptr);
    int columns = 80;
    const size_t wide = ProgressLine(30, 100, 80).size(), narrow = ProgressLine(60, 100, 14).size();
    ASSERT_LT(narrow, wide);
    {
        TestClock clock;
        Progress off(false, 100, out.file(), [] { return 80; }, kAtOnce, kAtOnce, clock.Now());
        off.Add(30);
    }
    EXPECT_TRUE(heard.empty());
    {
        TestClock clock;
        Progress bar(true, 100, out.file(), [&] { return columns; }, kAtOnce, kAtOnce, clock.Now());
        bar.Add(30);
        columns = 14;
        bar.Add(30);
        bar.Finish();
    }
    WatchBars(nullptr);
    const std::vector<std::pair<bool, size_t>> expected = {
        {true, 0}, {true, wide}, {true, wide}, {true, wide}, {true, narrow}, {true, 0}, {false, 0}};
    EXPECT_EQ(heard, expected);
}

} // namespace
