// varnelo diff end to end, run as a child process on pairs of the test
// builder's containers: each kind of difference with its exact lines and
// exit code, what is not a difference (where the records lie), records cut
// short, -q, --sha256 against the system's own digest, the JSON document
// byte for byte, and the usage and file errors with diff's exit code 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/json_bytes.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::SystemSha256;
using varnelo::testing::TempDir;

// Builds pairs of containers, hands them to the child program and checks its exit code and both
// output streams against exact text. Each test writes its inputs into the fixture's folder through
// full paths, then names them to the child by bare name, because the child runs in that folder.
// Expected lines depend on the record order and data lengths of the shared starting records, so
// changing those records changes expectations across the tests. Files stay in the folder until the
// test ends, so cases within one test use distinct names or finish with a file before reusing it.
constexpr int kSame = 0, kDiffer = 1, kTrouble = 2;

// No terminating zero is added, so the byte counts in expected lines are the text lengths: "hello,
// world" gives 12.
std::vector<uint8_t> Bytes(const std::string &text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// The cast keeps the low eight bits. As 7 is odd, the values repeat only after 256 bytes, so
// neighbouring bytes differ and a shifted read would not match.
std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
    return v;
}

// The records most cases start from.
struct Base {
    // Position and length both show up in expected lines: records 0, 1 and 2 hold 12, 21 and 300
    // bytes. Cases also index this vector directly, so a new record belongs at the end, and even
    // there it changes the expected indexes of added records.
    std::vector<ItemDesc> items = {
        {"NOTES", "intro", Bytes("hello, world")},
        {"ALPHA", "settings", Bytes("colour=teal\nvolume=7\n")},
        {"MEDIA", "payload", Counting(300)},
    };
};

// Records enter the table in vector order. The form is fixed when the builder is constructed, so a
// case that wants the other form has to replace its builder rather than adjust it. The builder is
// returned unwritten so that callers can still patch single bytes.
ContainerBuilder Build(const std::vector<ItemDesc> &items, bool enciphered = false) {
    ContainerBuilder b(enciphered);
    for (const ItemDesc &item : items) b.add(item);
    return b;
}

// GoogleTest constructs a new fixture for each test, so names such as a.img can recur between
// tests without meeting.
class Diff : public ::testing::Test {
  protected:
    // Puts the subcommand first and fills in the working folder only where the caller left it
    // empty. It works on a copy of the setup, so a caller can use one ChildSetup for several runs.
    ChildResult Run(const std::vector<std::string> &args, const ChildSetup &setup = {}) {
        std::vector<std::string> all = {"diff"};
        all.insert(all.end(), args.begin(), args.end());
        ChildSetup s = setup;
        if (s.cwd.empty()) s.cwd = dir.path().string();
        return RunChild(SiblingProgram("varnelo"), all, scratch.path().string(), s);
    }
    // The test process does not run in the fixture's folder, so it needs this full path to write
    // or resize a file that the child knows by its bare name.
    std::string Path(const std::string &name) const { return dir.file(name); }

    // Containers go in dir; scratch is what the child and digest helpers are given to work in,
    // which keeps their files away from the inputs.
    TempDir scratch, dir;
};

// One pair: how B differs from A, and what diff prints for it.
struct PairCase {
    // Shown in failure messages, the only thing that tells one table row from another there.
    const char *what;
    // Both builders arrive filled with the Base records. A case touches only the side it wants to
    // differ, either by patching bytes in place or by assigning a whole new builder.
    std::function<void(ContainerBuilder *a, ContainerBuilder *b)> make;
    int exit_code;
    // The whole of standard output, compared exactly, so the order of the lines counts as well;
    // empty for a pair that is the same.
    std::string out;
};

// Each row is run three times: A against B, the same with -q, and B against A.
TEST_F(Diff, PairsTheirLinesAndExitCodes) {
    auto from = [](std::vector<ItemDesc> items, bool enciphered = false) { return Build(items, enciphered); };
    const std::vector<PairCase> cases = {
        {"the same", [](ContainerBuilder *, ContainerBuilder *) {}, kSame, ""},
        {"one byte changed",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // Byte 200 is 200 * 7 + 3 = 1403, low byte 0x7B, and becomes 0x3B. The length stays
             // 300, so no resized line joins the changed one.
             base.items[2].data[200] ^= 0x40;
             *b = from(base.items);
         },
         kDiffer, "changed: MEDIA.payload (MEDIA payload), 1 byte differs, the first at byte 200\n"},
        {"resized, the common bytes alike",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // The first 12 bytes are equal and the three added ones have no partner in A, so they
             // are told by the resized line alone and not counted as changed.
             base.items[0].data = Bytes("hello, world!!!");
             *b = from(base.items);
         },
         kDiffer, "resized: NOTES.intro (NOTES intro), 12 bytes in A, 15 in B\n"},
        {"resized and changed",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // Only the five bytes both sides have are compared: "Hello" against "hello" gives one
             // difference at byte 0. The seven bytes missing from B are not added to that count.
             base.items[0].data = Bytes("Hello");
             *b = from(base.items);
         },
         kDiffer,
         "resized: NOTES.intro (NOTES intro), 12 bytes in A, 5 in B\n"
         "changed: NOTES.intro (NOTES intro), 1 byte differs, the first at byte 0\n"},
        {"added",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // Inserting at the front pushes the other records from 0, 1, 2 to 1, 2, 3, yet no
             // moved line is expected: a move is judged by order among the matched records, not by
             // index.
             base.items.insert(base.items.begin(), {"EXTRA", "new", Bytes("four")});
             *b = from(base.items);
         },
         kDiffer, "added: EXTRA.new (EXTRA new), record 0 of B, 4 bytes\n"},
        {"removed",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // MEDIA slides from index 2 to 1 here, and again that is no move, since NOTES still
             // comes before it.
             base.items.erase(base.items.begin() + 1);
             *b = from(base.items);
         },
         kDiffer, "removed: ALPHA.settings (ALPHA settings), record 1 of A, 21 bytes\n"},
        {"reordered: a move alone",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // Either of the two could be called the one that moved. The expected text fixes the
             // choice on NOTES, the earlier in A, and names one record rather than both.
             std::swap(base.items[0], base.items[1]);
             *b = from(base.items);
         },
         kDiffer, "moved: NOTES.intro (NOTES intro), record 0 in A, 1 in B\n"},
        {"the last record brought to the front",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // The order becomes MEDIA, NOTES, ALPHA. All three indexes change, but NOTES and
             // ALPHA keep their order, so the single move of MEDIA accounts for everything.
             std::rotate(base.items.begin(), base.items.begin() + 2, base.items.end());
             *b = from(base.items);
         },
         kDiffer, "moved: MEDIA.payload (MEDIA payload), record 2 in A, 0 in B\n"},
        {"plain against enciphered", [&](ContainerBuilder *, ContainerBuilder *b) { *b = from(Base().items, true); },
         kDiffer, "form: plain in A, enciphered in B\n"},
        {"enciphered against enciphered, the same",
         [&](ContainerBuilder *a, ContainerBuilder *b) {
             *a = from(Base().items, true);
             *b = from(Base().items, true);
         },
         kSame, ""},
        {"header bytes",
         [&](ContainerBuilder *, ContainerBuilder *b) { b->header_byte(30, 0x5A).header_byte(20, 1).header_byte(70, 9); },
         kDiffer, "header: 3 bytes differ, the first at byte 20\n"},
        {"uninterpreted record bytes, before, between and after the fields",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             // Offsets count from the start of record 1, and 1023 is the last byte of its 1024.
             // The builder is patched in place, so the fields and data stay equal and only the
             // record bytes line appears.
             b->record_byte(1, 2, 1).record_byte(1, 33, 1).record_byte(1, 1023, 0xFF);
         },
         kDiffer, "record bytes: ALPHA.settings (ALPHA settings), 3 bytes differ, the first at byte 2\n"},
        {"where the records lie is not compared",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             *b = from(Base().items);
             // The items and the table itself land elsewhere in B, and no header, record bytes or
             // moved line may come of it.
             b->align_items(512).table_at(96);
         },
         kSame, ""},
        {"stored bytes past filelen are not compared",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // Twelve data bytes with a stored length of 40: the comparison ends at the file
             // length of 12, and the differing stored length is not itself reported as record
             // bytes.
             base.items[0].storelen = 40;
             *b = from(base.items);
         },
         kSame, ""},
        {"duplicate tags matched by their order",
         [&](ContainerBuilder *a, ContainerBuilder *b) {
             *a = from({{"DUP", "x", Bytes("first")}, {"DUP", "x", Bytes("second")}, {"DUP", "y", Bytes("z")}});
             *b = from({{"DUP", "x", Bytes("first")}, {"DUP", "x", Bytes("SECOND")}, {"DUP", "x", Bytes("third")},
                        {"DUP", "y", Bytes("z")}});
         },
         kDiffer,
         "changed: DUP.x~1 (DUP x), 6 bytes differ, the first at byte 0\n"
         "added: DUP.x~2 (DUP x), record 2 of B, 5 bytes\n"},
        {"a record stored short in B",
         [&](ContainerBuilder *, ContainerBuilder *b) {
             Base base;
             // The file length stays 300 on both sides, so there is no resized line. The 100 bytes
             // that can be read equal the first 100 in A, so there is no changed line either.
             base.items[2].storelen = 100;
             *b = from(base.items);
         },
         kDiffer, "short: MEDIA.payload (MEDIA payload), stored short in B: 100 of 300 bytes can be read\n"},
        {"a record outside the file in A",
         [&](ContainerBuilder *a, ContainerBuilder *) {
             Base base;
             // 1u << 20 is 1048576, far past the end of a file that holds three records and a few
             // hundred bytes of data.
             base.items[1].offset = 1u << 20;
             // The data must not be written at that offset, or the record would no longer lie
             // outside the file.
             base.items[1].store = false;
             *a = from(base.items);
         },
         kDiffer, "short: ALPHA.settings (ALPHA settings), outside the file in A: 0 of 21 bytes can be read\n"},
        {"a removed record that is outside the file",
         [&](ContainerBuilder *a, ContainerBuilder *b) {
             Base base;
             // Initialised by position: after the data come the offset, two optional fields left
             // unset, and store. A change to the field order of ItemDesc has to be followed here.
             base.items.push_back({"GONE", "far", Bytes("abc"), 1u << 20, std::nullopt, std::nullopt, false});
             *a = from(base.items);
             *b = from(Base().items);
         },
         kDiffer,
         "removed: GONE.far (GONE far), record 3 of A, 3 bytes\n"
         "short: GONE.far (GONE far), outside the file in A: 0 of 3 bytes can be read\n"},
        {"several at once, in A's order with the added last",
         [&](ContainerBuilder *a, ContainerBuilder *b) {
             *a = from({{"ONE", "a", Bytes("1")}, {"TWO", "b", Bytes("22")}, {"THREE", "c", Bytes("333")}});
             *b = from({{"FOUR", "d", Bytes("4444")}, {"THREE", "c", Bytes("33x")}, {"ONE", "a", Bytes("1")}});
             // Record 2 of B is ONE.a, the same record that moved, so its two lines must stand
             // together before the removed line of TWO.b. THREE.c gets no moved line, because the
             // move of ONE.a already explains the order.
             b->record_byte(2, 600, 1);
         },
         kDiffer,
         "moved: ONE.a (ONE a), record 0 in A, 2 in B\n"
         "record bytes: ONE.a (ONE a), 1 byte differs, the first at byte 600\n"
         "removed: TWO.b (TWO b), record 1 of A, 2 bytes\n"
         "changed: THREE.c (THREE c), 1 byte differs, the first at byte 2\n"
         "added: FOUR.d (FOUR d), record 0 of B, 4 bytes\n"},
        {"tags shown as list shows them",
         [&](ContainerBuilder *a, ContainerBuilder *b) {
             *a = from({{"SP  ", "tab\t", Bytes("1")}});
             *b = from({{"SP  ", "tab\t", Bytes("2")}});
         },
         kDiffer, "changed: SP.tab%09 (SP\\x20\\x20 tab\\x09), 1 byte differs, the first at byte 0\n"},
    };
    // The index goes into the file names, which is why the loop counts instead of ranging over the
    // rows.
    for (size_t n = 0; n < cases.size(); ++n) {
        const PairCase &c = cases[n];
        // Built anew for every row, so a side that the row leaves alone is the plain Base
        // container.
        ContainerBuilder a = Build(Base().items), b = Build(Base().items);
        c.make(&a, &b);
        // Files of their own for each pair: none is rewritten after a run
        // has read it.
        const std::string an = "a" + std::to_string(n) + ".img", bn = "b" + std::to_string(n) + ".img";
        a.write(Path(an));
        b.write(Path(bn));
        const ChildResult r = Run({an, bn});
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.what;
        // Short records are reported as differences on standard output, so standard error stays
        // empty even for rows where some data cannot be read.
        EXPECT_EQ(r.err, "") << c.what;
        // -q: the same exit code and nothing printed.
        const ChildResult q = Run({"-q", an, bn});
        EXPECT_EQ(q.exit_code, c.exit_code) << c.what << " -q";
        EXPECT_EQ(q.out + q.err, "") << c.what << " -q";
        // The other way round differs exactly when this way does.
        const ChildResult back = Run({bn, an});
        // Only the exit code is compared, because the text is not symmetric: added turns into
        // removed, and the places of A and B change over.
        EXPECT_EQ(back.exit_code, c.exit_code) << c.what << " B A";
    }
}

// A file cut short: its last record is compared on the bytes that arrive,
// and two files cut alike are the same.
TEST_F(Diff, CutShortRecordsComparedOnWhatCanBeRead) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string p = enciphered ? "e-" : "p-"; // files of their own in each form
        // One builder writes the three files, so they start out with the same bytes and the cuts
        // below are the only difference.
        const ContainerBuilder whole = Build(Base().items, enciphered);
        whole.write(Path(p + "whole.img"));
        whole.write(Path(p + "cut.img"));
        whole.write(Path(p + "cut2.img"));
        // Taken from the written file because the length depends on the form. The payload is the
        // last record added, and a cut of 100 bytes falls within its 300, leaving the other
        // records whole.
        const uintmax_t size = fs::file_size(Path(p + "whole.img"));
        fs::resize_file(Path(p + "cut.img"), size - 100);
        fs::resize_file(Path(p + "cut2.img"), size - 100);
        // Enciphered, the last block that is whole is the last that can be
        // read: 300 bytes stored as 304, cut by 100 to 204, read as 192.
        const std::string held = enciphered ? "192" : "200";
        ChildResult r = Run({p + "whole.img", p + "cut.img"});
        EXPECT_EQ(r.exit_code, kDiffer) << r.err;
        EXPECT_EQ(r.out, "short: MEDIA.payload (MEDIA payload), cut short in B: " + held + " of 300 bytes can be read\n");
        // Both payloads are incomplete, yet nothing is printed: being cut short is reported when
        // the sides differ, not for its own sake.
        r = Run({p + "cut.img", p + "cut2.img"});
        EXPECT_EQ(r.exit_code, kSame) << r.err;
        EXPECT_EQ(r.out, "");

        // A byte changed inside what can be read still shows.
        Base base;
        // Byte 5 goes from 0x26 to 0x27. It lies in the first 16-byte block, well inside the part
        // that can be read in either form.
        base.items[2].data[5] ^= 1;
        Build(base.items, enciphered).write(Path(p + "changed.img"));
        // A changed value does not change the length, so the size measured above gives the same
        // cut here.
        fs::resize_file(Path(p + "changed.img"), size - 100);
        r = Run({p + "cut.img", p + "changed.img"});
        EXPECT_EQ(r.exit_code, kDiffer) << r.err;
        // Once the record differs, the state of both sides is told, A before B, although the same
        // cut printed nothing in the pair before.
        EXPECT_EQ(r.out,
                  "changed: MEDIA.payload (MEDIA payload), 1 byte differs, the first at byte 5\n"
                  "short: MEDIA.payload (MEDIA payload), cut short in A: " + held + " of 300 bytes can be read\n"
                  "short: MEDIA.payload (MEDIA payload), cut short in B: " + held + " of 300 bytes can be read\n");
    }
}

// --sha256: each differing record's digest of what can be read, the
// system's own digest of the same bytes.
TEST_F(Diff, Sha256OfEachDifferingRecord) {
    Base base;
    Build(base.items).write(Path("a.img"));
    // Copied before the next line overwrites it, since the digest for A is taken after both
    // containers are written.
    const std::vector<uint8_t> old_intro = base.items[0].data;
    // The capital W is at byte 7 and the length stays 12, so one changed line is expected and no
    // resized line.
    base.items[0].data = Bytes("hello, World");
    // Appended last, so it is record 3 both in the expected line and in items[3] below.
    base.items.push_back({"EXTRA", "new", Bytes("four")});
    Build(base.items).write(Path("b.img"));
    auto digest = [&](const std::vector<uint8_t> &data) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the system's tool reads it. Each call overwrites data.bin, so the digest
        // must be taken before the next call.
        std::ofstream(Path("data.bin"), std::ios::binary)
            .write(reinterpret_cast<const char *>(data.data()), static_cast<std::streamsize>(data.size()));
        return SystemSha256(Path("data.bin"), scratch.path().string());
    };
    const std::string a0 = digest(old_intro), b0 = digest(base.items[0].data), b3 = digest(base.items[3].data);
    // A SHA-256 digest is 32 bytes, 64 hex digits. Stopping here keeps a failed system tool from
    // turning up later as a puzzling mismatch in diff's output.
    ASSERT_EQ(a0.size(), 64u);
    const ChildResult r = Run({"a.img", "b.img", "--sha256"});
    EXPECT_EQ(r.exit_code, kDiffer) << r.err;
    // Each digest line follows the line of its own record. The added record exists in B alone, so
    // it carries one digest.
    EXPECT_EQ(r.out, "changed: NOTES.intro (NOTES intro), 1 byte differs, the first at byte 7\n"
                     "sha256: NOTES.intro (NOTES intro), " + a0 + " in A, " + b0 + " in B\n"
                     "added: EXTRA.new (EXTRA new), record 3 of B, 4 bytes\n"
                     "sha256: EXTRA.new (EXTRA new), " + b3 + " in B\n");
    // Records that do not differ get none; the same pair gives nothing.
    const ChildResult same = Run({"a.img", "a.img", "--sha256"});
    EXPECT_EQ(same.exit_code, kSame);
    EXPECT_EQ(same.out, "");
}

// --json: the documented shape, byte for byte.
TEST_F(Diff, JsonDocument) {
    Build({{"ONE", "a", Bytes("1")}, {"TWO", "b", Bytes("22")}, {"THREE", "c", Bytes("333")}}).write(Path("a.img"));
    ContainerBuilder b = Build({{"FOUR", "d", Bytes("4444")}, {"THREE", "c", Bytes("33x")}, {"ONE", "a", Bytes("1")}},
                               true);
    b.header_byte(20, 1);
    b.write(Path("b.img"));
    ChildResult r = Run({"a.img", "b.img", "--json"});
    EXPECT_EQ(r.exit_code, kDiffer) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(varnelo::testing::Utf8Fault(r.out), "");
    // ONE.a is listed as changed with content_bytes 0, because its move from 0 to 2 is its only
    // difference; THREE.c goes from 2 to 1 with moved false. Removed records carry only the a_
    // fields and added ones only the b_ fields. The hex tags are padded with zeros to 8 and 16
    // bytes, so "ONE" is 4f4e45 followed by five zero bytes.
    EXPECT_EQ(r.out,
              "{\n"
              "  \"a\": {\"image\": \"a.img\", \"form\": \"plain\", \"itemcount\": 3},\n"
              "  \"b\": {\"image\": \"b.img\", \"form\": \"enciphered\", \"itemcount\": 3},\n"
              "  \"form_differs\": true,\n"
              "  \"header_bytes\": 1,\n"
              "  \"header_first\": 20,\n"
              "  \"records\": [\n"
              "    {\"change\": \"changed\", \"name\": \"ONE.a\", \"maintype\": \"ONE\", \"subtype\": \"a\", "
              "\"maintype_hex\": \"4f4e450000000000\", \"subtype_hex\": \"61000000000000000000000000000000\", "
              "\"a_index\": 0, \"b_index\": 2, \"moved\": true, \"a_filelen\": 1, \"b_filelen\": 1, "
              "\"a_readable\": 1, \"b_readable\": 1, \"a_state\": \"complete\", \"b_state\": \"complete\", "
              "\"content_bytes\": 0, \"content_first\": null, \"record_bytes\": 0, \"record_first\": null},\n"
              "    {\"change\": \"removed\", \"name\": \"TWO.b\", \"maintype\": \"TWO\", \"subtype\": \"b\", "
              "\"maintype_hex\": \"54574f0000000000\", \"subtype_hex\": \"62000000000000000000000000000000\", "
              "\"a_index\": 1, \"a_filelen\": 2, \"a_readable\": 2, \"a_state\": \"complete\"},\n"
              "    {\"change\": \"changed\", \"name\": \"THREE.c\", \"maintype\": \"THREE\", \"subtype\": \"c\", "
              "\"maintype_hex\": \"5448524545000000\", \"subtype_hex\": \"63000000000000000000000000000000\", "
              "\"a_index\": 2, \"b_index\": 1, \"moved\": false, \"a_filelen\": 3, \"b_filelen\": 3, "
              "\"a_readable\": 3, \"b_readable\": 3, \"a_state\": \"complete\", \"b_state\": \"complete\", "
              "\"content_bytes\": 1, \"content_first\": 2, \"record_bytes\": 0, \"record_first\": null},\n"
              "    {\"change\": \"added\", \"name\": \"FOUR.d\", \"maintype\": \"FOUR\", \"subtype\": \"d\", "
              "\"maintype_hex\": \"464f555200000000\", \"subtype_hex\": \"64000000000000000000000000000000\", "
              "\"b_index\": 0, \"b_filelen\": 4, \"b_readable\": 4, \"b_state\": \"complete\"}\n"
              "  ],\n"
              "  \"same\": false\n"
              "}\n");

    r = Run({"a.img", "a.img", "--json"});
    EXPECT_EQ(r.exit_code, kSame);
    // A count of zero goes with a null first position, not 0, which would be a real offset. The
    // records key stays present as an empty list.
    EXPECT_EQ(r.out,
              "{\n"
              "  \"a\": {\"image\": \"a.img\", \"form\": \"plain\", \"itemcount\": 3},\n"
              "  \"b\": {\"image\": \"a.img\", \"form\": \"plain\", \"itemcount\": 3},\n"
              "  \"form_differs\": false,\n"
              "  \"header_bytes\": 0,\n"
              "  \"header_first\": null,\n"
              "  \"records\": [],\n"
              "  \"same\": true\n"
              "}\n");
    // With --sha256 a record whose bytes differ carries both digests.
    r = Run({"a.img", "b.img", "--json", "--sha256"});
    EXPECT_EQ(r.exit_code, kDiffer);
    // Only a fragment is matched. content_first 2 belongs to THREE.c alone, so finding a_sha256
    // right after it ties the digest to that record.
    EXPECT_NE(r.out.find("\"content_first\": 2, \"record_bytes\": 0, \"record_first\": null, \"a_sha256\": \""),
              std::string::npos)
        << r.out;
    // -q prints no document.
    r = Run({"a.img", "b.img", "--json", "-q"});
    EXPECT_EQ(r.exit_code, kDiffer);
    EXPECT_EQ(r.out, "");
}

// Usage errors and files that are no containers: exit code 2, the reason on
// standard error, nothing on standard output; -q keeps the reason.
TEST_F(Diff, TroubleIsExitCodeTwo) {
    // A valid container, so that the fault in each row comes from the other argument or the
    // option.
    Build(Base().items).write(Path("a.img"));
    // The text is 23 bytes, the number the messages quote. Binary mode keeps the newline a single
    // byte on Windows as well.
    std::ofstream(Path("text.txt"), std::ios::binary) << "not a container at all\n";
    // Ends the usage errors only; the rows about unsuitable files expect their reason without it.
    const std::string help = "Try 'varnelo help diff'.\n";
    struct Case {
        std::vector<std::string> args;
        std::string err;
    };
    // The unsuitable file is tried as B and, with -q, as A, and the message names it the same way
    // in both places.
    const std::vector<Case> cases = {
        {{"a.img"}, "varnelo: diff needs B\n" + help},
        {{"a.img", "a.img", "a.img"}, "varnelo: extra argument for diff: 'a.img'\n" + help},
        {{"a.img", "a.img", "-o", "out"}, "varnelo: -o does not apply to diff\n" + help},
        {{"a.img", "a.img", "--plugin", "x.so"}, "varnelo: --plugin does not apply to diff\n" + help},
        {{"a.img", "a.img", "-v"}, "varnelo: -v does not apply to diff\n" + help},
        {{"a.img", "a.img", "--bogus"}, "varnelo: unknown option --bogus\n" + help},
        {{"-", "-"}, "varnelo: diff reads standard input for A or for B, not both\n" + help},
        {{"a.img", "text.txt"},
         "varnelo: 'text.txt' is not an image container: it is too short for a header (23 bytes; a header is 80)\n"},
        {{"-q", "text.txt", "a.img"},
         "varnelo: 'text.txt' is not an image container: it is too short for a header (23 bytes; a header is 80)\n"},
        {{"a.img", "."}, "varnelo: '.' is not a regular file (a folder)\n"},
    };
    for (const Case &c : cases) {
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, kTrouble) << c.args.back();
        EXPECT_EQ(r.out, "") << c.args.back();
        EXPECT_EQ(r.err, c.err) << c.args.back();
    }
    const ChildResult missing = Run({"a.img", "missing.img"});
    EXPECT_EQ(missing.exit_code, kTrouble);
    // rfind with position 0 can match only at the start, so this is a prefix test. The text after
    // the colon is left out because the system's reason varies between platforms.
    EXPECT_EQ(missing.err.rfind("varnelo: cannot open 'missing.img': ", 0), 0u) << missing.err;
}

// "-" reads one of the two from standard input.
TEST_F(Diff, StandardInputForOneOfThem) {
    Base base;
    Build(base.items).write(Path("a.img"));
    // Drops the payload from B, so the expected removed line can come only from A, the side read
    // from standard input.
    base.items.pop_back();
    Build(base.items).write(Path("b.img"));
    ChildSetup setup;
    setup.stdin_path = Path("a.img");
    ChildResult r = Run({"-", "b.img"}, setup);
    EXPECT_EQ(r.exit_code, kDiffer) << r.err;
    EXPECT_EQ(r.out, "removed: MEDIA.payload (MEDIA payload), record 2 of A, 300 bytes\n");
    // The second run feeds the bytes through a pipe, which cannot be seeked, and puts standard
    // input in the place of B. The path is cleared so that the setup names one source.
    setup.stdin_pipe = true;
    setup.stdin_path.clear();
    std::ifstream in(Path("a.img"), std::ios::binary);
    // The iterators read raw bytes without skipping whitespace or stopping at zeros, so the piped
    // data equals a.img and the pair must compare as the same.
    setup.stdin_data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    r = Run({"a.img", "-"}, setup);
    EXPECT_EQ(r.exit_code, kSame) << r.err;
    EXPECT_EQ(r.out, "");
}

} // namespace
