// varnelo add, remove and rename end to end, run as child processes on the
// test builder's containers, and the records of what they write read back
// through the archive library: every other record keeps its fields and
// reads the same bytes, round trips give the records (or the bytes) back,
// the warnings of tags that a lookup cannot reach, and refusals that write
// nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"
#include "varnelo_archive.h"

namespace {

using varnelo::testing::ReadAll;
using varnelo::testing::WriteAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kFailure = 1, kUsage = 2, kCannotOpen = 3, kNotContainer = 4, kNoItem = 5, kCannotWrite = 6;

std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        v[i] = static_cast<uint8_t>(x >> 24);
    }
    return v;
}

// A record as a reader sees it: its 1024 bytes and the bytes a read gives.
struct Seen {
    std::string record; // the 1024 bytes in plain form
    std::string data;
    uint32_t found = 0;
    uint32_t offset = 0;
    bool operator==(const Seen &o) const { return record == o.record && data == o.data; }
};

std::vector<Seen> Records(const fs::path &path) {
    VarneloArchive *a = nullptr;
    std::vector<Seen> out;
    EXPECT_EQ(varnelo_archive_open(path.string().c_str(), &a, nullptr), VARNELO_ARCHIVE_OK) << path;
    if (a == nullptr) return out;
    VarneloArchiveInfo info;
    varnelo_archive_info(a, &info);
    for (uint32_t i = 0; i < info.itemcount; ++i) {
        VarneloRecord r;
        uint8_t bytes[VARNELO_ITEM_RECORD_SIZE];
        varnelo_archive_record(a, i, &r);
        varnelo_archive_record_bytes(a, i, bytes);
        Seen s;
        s.record.assign(reinterpret_cast<const char *>(bytes), sizeof bytes);
        s.data.resize(static_cast<size_t>(r.held));
        size_t got = 0;
        EXPECT_EQ(varnelo_archive_read(a, i, 0, s.data.data(), s.data.size(), &got), VARNELO_ARCHIVE_OK);
        s.found = r.found;
        s.offset = r.offset;
        out.push_back(s);
    }
    varnelo_archive_close(a);
    return out;
}

// The same record with its offset field set to `offset`.
std::string WithOffset(std::string record, uint32_t offset) {
    for (int k = 0; k < 4; ++k) record[VARNELO_ITEM_OFFSET_AT + k] = static_cast<char>(offset >> (8 * k));
    return record;
}

// Awkward on purpose: a record that an earlier one's tags hide, one that
// reads part of another's bytes, storelen past filelen.
ContainerBuilder Awkward(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(512);
    b.add({"ALPHA", "settings", Pattern(21, 1)});
    b.add({"MEDIA", "payload", Pattern(30000, 2)});
    ItemDesc longer{"NOTES", "readme", Pattern(100, 3)};
    longer.filelen = 37;
    b.add(longer);
    b.add({"NOTES", "readme", Pattern(4099, 4)});
    ItemDesc inside{"PART", "of-media", {}};
    inside.offset = b.placed(1).offset + 4608;
    inside.store = false;
    inside.storelen = inside.filelen = 1000;
    b.add(inside);
    return b;
}

class EditTool : public ::testing::Test {
  protected:
    ChildResult Run(const std::vector<std::string> &args) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }
    std::string Make(const ContainerBuilder &b, const std::string &name, size_t trailing = 0) {
        std::vector<uint8_t> bytes = b.bytes();
        const std::vector<uint8_t> more = Pattern(trailing, 9);
        bytes.insert(bytes.end(), more.begin(), more.end());
        const fs::path path = files.path() / name;
        WriteAll(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }
    std::string File(const std::string &name, const std::vector<uint8_t> &bytes) {
        const fs::path path = files.path() / name;
        WriteAll(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }
    void Checks(const std::string &image) {
        const ChildResult r = Run({"check", image, "-q"});
        EXPECT_EQ(r.exit_code, kOk) << image << ": " << r.out << r.err;
    }
    // The names in the files' folder: no temporary file may stay behind.
    std::vector<std::string> Names() {
        std::vector<std::string> names;
        for (const auto &e : fs::directory_iterator(files.path())) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    TempDir scratch, files;
};

// add puts the record at the end with its data after the last item; every
// other record reads as before; remove of it gives the records back.
TEST_F(EditTool, AddThenRemoveGivesTheRecordsBack) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(Awkward(enciphered), "a-" + tag + ".img", 333);
        const std::vector<Seen> before = Records(image);
        const std::vector<uint8_t> data = Pattern(777, 5);
        const std::string file = File("new-" + tag + ".bin", data);
        const std::string added = (files.path() / ("added-" + tag + ".img")).string();
        ChildResult r = Run({"add", image, "EXTRA", "more\\x20", file, "-o", added});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.err, "");
        // The table's growth reaches the first item (at 5632): everything after
        // the table moves up by 1024, the grain (512) of the offsets rounded up.
        EXPECT_NE(r.out.find("record 5 (\"EXTRA\" \"more\\x20\") added: 777 bytes at offset 0x"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("; 5 records moved up by 1024 bytes; "), std::string::npos) << r.out;
        std::vector<Seen> after = Records(added);
        ASSERT_EQ(after.size(), before.size() + 1);
        uint64_t last = 0; // the end of the last item's data
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].offset, before[i].offset + 1024) << i;
            EXPECT_EQ(after[i].record, WithOffset(before[i].record, before[i].offset + 1024)) << i;
            EXPECT_EQ(after[i].data, before[i].data) << i;
            const uint64_t held = after[i].data.size();
            last = std::max<uint64_t>(last, after[i].offset + (enciphered ? (held + 15) / 16 * 16 : held));
        }
        EXPECT_EQ(after.back().data, std::string(data.begin(), data.end()));
        EXPECT_EQ(after.back().offset, (last + 511) / 512 * 512);
        EXPECT_EQ(after.back().found, 5u);
        EXPECT_EQ(after.back().record.substr(VARNELO_ITEM_MAINTYPE_AT, 24),
                  std::string("EXTRA\0\0\0more \0\0\0\0\0\0\0\0\0\0\0", 24));
        const uint32_t at = after.back().offset;
        const std::string size = std::to_string(fs::file_size(added));
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08x", at);
        Checks(added);

        r = Run({"remove", added, "--index", "5"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_NE(r.out.find("record 5 (\"EXTRA\" \"more\\x20\") removed, its data (777 bytes at offset " +
                             std::string(hex) + ") left unclaimed; "),
                  std::string::npos)
            << r.out;
        // The records of the original, with their data where add moved it.
        after = Records(added);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].record, WithOffset(before[i].record, before[i].offset + 1024)) << i;
            EXPECT_EQ(after[i].data, before[i].data) << i;
        }
        // The file keeps its length, and the data its place, unclaimed.
        const std::string bytes = ReadAll(added);
        EXPECT_EQ(std::to_string(bytes.size()), size);
        if (!enciphered) {
            EXPECT_EQ(bytes.substr(at, data.size()), std::string(data.begin(), data.end()));
        }
        // The freed record of the table is zeros.
        EXPECT_EQ(bytes.substr(80 + 5 * 1024, 1024), std::string(1024, '\0'));
        Checks(added);
    }
}

// When the table's growth reaches item bytes, those items move up by the
// growth rounded up to the grain of the offsets, with what follows them.
TEST_F(EditTool, AddMovesTheItemsThatTheTableGrowsInto) {
    struct Case {
        uint32_t align;
        uint32_t moved; // bytes the items move by
    } cases[] = {{1, 1024}, {16, 1024}, {4096, 4096}};
    for (const bool enciphered : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(enciphered ? "enciphered" : "plain") + ", align " + std::to_string(c.align));
            ContainerBuilder b(enciphered);
            b.align_items(c.align);
            b.add({"A", "one", Pattern(5000, 11)});
            b.add({"B", "two", Pattern(3, 12)});
            b.add({"C", "three", Pattern(100, 13)});
            const std::string tag = (enciphered ? "e" : "p") + std::to_string(c.align);
            const std::string image = Make(b, "g-" + tag + ".img");
            const std::vector<Seen> before = Records(image);
            const uint64_t oldsize = fs::file_size(image);
            const std::string file = File("n-" + tag + ".bin", Pattern(10, 14));
            const ChildResult r = Run({"add", image, "D", "four", file});
            ASSERT_EQ(r.exit_code, kOk) << r.err;
            // The records start within the 1024 bytes after the table when they
            // are packed, and at 4096 when aligned: both times the growth reaches them.
            EXPECT_NE(r.out.find("; 3 records moved up by " + std::to_string(c.moved) + " bytes; "), std::string::npos)
                << r.out;
            const std::vector<Seen> after = Records(image);
            ASSERT_EQ(after.size(), 4u);
            for (size_t i = 0; i < before.size(); ++i) {
                EXPECT_EQ(after[i].offset, before[i].offset + c.moved) << i;
                EXPECT_EQ(after[i].data, before[i].data) << i;
                EXPECT_EQ(after[i].record, WithOffset(before[i].record, before[i].offset + c.moved)) << i;
            }
            EXPECT_GE(after[3].offset, oldsize + c.moved - (enciphered ? 15 : 0));
            EXPECT_EQ(after[3].offset % std::max<uint32_t>(c.align, 16), 0u);
            Checks(image);
        }
    }
}

// rename changes the tags alone; renaming back gives the same bytes.
TEST_F(EditTool, RenameThenRenameBackGivesTheSameBytes) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(Awkward(enciphered), "r-" + tag + ".img", 100);
        const std::string original = ReadAll(image);
        const std::string out = (files.path() / ("renamed-" + tag + ".img")).string();
        ChildResult r = Run({"rename", image, "ALPHA", "settings", "ALPHA", "config\\0x", "-o", out});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out, out + ": record 0 (\"ALPHA\" \"settings\") renamed \"ALPHA\" \"config\\0x\"; " +
                             (enciphered ? "enciphered" : "plain") + " container, 5 items, " +
                             std::to_string(original.size()) + " bytes\n");
        EXPECT_EQ(ReadAll(image), original); // -o leaves IMAGE alone
        const std::vector<Seen> before = Records(image), after = Records(out);
        ASSERT_EQ(after.size(), before.size());
        for (size_t i = 1; i < before.size(); ++i) EXPECT_TRUE(after[i] == before[i]) << i;
        EXPECT_EQ(after[0].data, before[0].data);
        EXPECT_EQ(after[0].record.substr(16, 16), std::string("config\0x\0\0\0\0\0\0\0\0", 16));
        Checks(out);
        r = Run({"rename", out, "--index", "0", "ALPHA", "settings", "-q"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(ReadAll(out) == original);
    }
}

// remove by tags takes the first record with them (the reader's lookup):
// the one they hid becomes reachable. Nothing else moves.
TEST_F(EditTool, RemoveByTagsAndByIndex) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(Awkward(enciphered), "m-" + tag + ".img");
        const std::vector<Seen> before = Records(image);
        const std::string original = ReadAll(image);
        ChildResult r = Run({"remove", image, "NOTES", "readme"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_NE(r.out.find("record 2 (\"NOTES\" \"readme\") removed"), std::string::npos) << r.out;
        std::vector<Seen> after = Records(image);
        ASSERT_EQ(after.size(), 4u);
        EXPECT_TRUE(after[0] == before[0] && after[1] == before[1] && after[2] == before[3] && after[3] == before[4]);
        EXPECT_EQ(after[2].found, 2u); // was hidden by record 2
        EXPECT_EQ(ReadAll(image).size(), original.size());
        r = Run({"remove", image, "--index", "0"});
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        after = Records(image);
        ASSERT_EQ(after.size(), 3u);
        EXPECT_TRUE(after[0] == before[1] && after[1] == before[3] && after[2] == before[4]);
        // Past the table's two freed records, every byte is as it was.
        const std::string bytes = ReadAll(image);
        EXPECT_EQ(bytes.substr(80 + 3 * 1024, 2048), std::string(2048, '\0'));
        EXPECT_EQ(bytes.substr(80 + 5 * 1024), original.substr(80 + 5 * 1024));
        Checks(image);
    }
}

// Tags that another record has: the warning says which one a lookup finds.
TEST_F(EditTool, DuplicateTagsAreToldWithTheRecordThatALookupFinds) {
    ContainerBuilder b(false);
    b.add({"NOTES", "intro", Pattern(10, 1)});
    b.add({"VIDEZOR ", "main", Pattern(10, 2)});
    b.add({"KERNEL", "main", Pattern(10, 3)});
    const std::string image = Make(b, "dup.img");
    const std::string file = File("x.bin", Pattern(4, 4));
    struct Case {
        std::vector<std::string> args;
        std::string warning; // after "varnelo: warning: "
    } cases[] = {
        {{"add", image, "NOTES", "intro", file},
         "record 3 (\"NOTES\" \"intro\") is reachable only by its index: a lookup of its tags finds record 0 "
         "(\"NOTES\" \"intro\")"},
        // A main type of "VIDEZOR " is looked up alone.
        {{"add", image, "VIDEZOR\\x20", "other", file},
         "record 3 (\"VIDEZOR\\x20\" \"other\") is reachable only by its index: a lookup of its tags finds record 1 "
         "(\"VIDEZOR\\x20\" \"main\")"},
        {{"rename", image, "--index", "2", "NOTES", "intro"},
         "record 2 (\"NOTES\" \"intro\") is reachable only by its index: a lookup of its tags finds record 0 "
         "(\"NOTES\" \"intro\")"},
        {{"rename", image, "--index", "0", "KERNEL", "main"},
         "record 0 (\"KERNEL\" \"main\") is the one a lookup of its tags finds: record 2 (\"KERNEL\" \"main\"), "
         "which it found before, is now reachable only by its index"},
        {{"add", image, "NOTES", "new", file}, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[c.args.size() - 2]);
        std::vector<std::string> args = c.args;
        const std::string out = (files.path() / "dup-out.img").string();
        args.insert(args.end(), {"-o", out, "--force"});
        const ChildResult r = Run(args);
        ASSERT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.err, c.warning.empty() ? "" : "varnelo: warning: " + c.warning + "\n");
        Checks(out);
        // -q leaves the warning out.
        args.push_back("-q");
        const ChildResult quiet = Run(args);
        EXPECT_EQ(quiet.exit_code, kOk);
        EXPECT_EQ(quiet.out + quiet.err, "");
    }
}

// Refusals: the message and exit code, and nothing written (IMAGE as it
// was, no OUT, no temporary file).
TEST_F(EditTool, RefusalsWriteNothing) {
    ContainerBuilder b(false);
    b.add({"NOTES", "intro", Pattern(10, 1)});
    b.add({"KERNEL", "main", Pattern(100, 2)});
    const std::string image = Make(b, "ok.img");
    ContainerBuilder cut(false);
    cut.add({"NOTES", "intro", Pattern(10, 1)});
    ItemDesc past{"LONG", "cut", Pattern(50, 3)};
    past.storelen = past.filelen = 5000;
    cut.add(past);
    const std::string cutimage = Make(cut, "cut.img");
    fs::resize_file(cutimage, cut.placed(1).offset + 50); // the file ends 50 bytes into it
    const std::string text = File("plain.txt", Pattern(300, 7));
    const std::string file = File("x.bin", Pattern(4, 4));
    const std::string taken = File("taken.img", Pattern(5, 5));
    const std::string out = (files.path() / "out.img").string();
    const std::string missing = (files.path() / "missing.bin").string();
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string err;
    } cases[] = {
        {{"remove", image, "NOPE", "x"}, kNoItem, "varnelo: '" + image + "' has no item \"NOPE\" \"x\"\n"},
        {{"rename", image, "--index", "2", "A", "b"}, kNoItem, "varnelo: '" + image + "' has no record 2 (it has 2)\n"},
        {{"remove", image, "--index", "7", "-o", out}, kNoItem, "varnelo: '" + image + "' has no record 7 (it has 2)\n"},
        {{"add", image, "TOOLONGMAIN", "x", file}, kUsage,
         "varnelo: the tag 'TOOLONGMAIN' is longer than 8 bytes\nTry 'varnelo help add'.\n"},
        {{"rename", image, "NOTES", "intro", "A\\q", "b"}, kUsage,
         "varnelo: unknown escape \\q in a tag (use \\0, \\\\ or \\xNN)\nTry 'varnelo help rename'.\n"},
        {{"add", image, "A", "b", file, "-o", taken}, kCannotWrite,
         "varnelo: '" + taken + "' exists; nothing was written: --force replaces it\n"},
        {{"remove", text, "--index", "0"}, kNotContainer,
         "varnelo: '" + text + "' is not an image container: no signature, plain or enciphered\n"},
        {{"add", image, "A", "b", missing}, kCannotOpen,
         "varnelo: cannot read '" + missing + "': No such file or directory\n"},
        {{"add", cutimage, "A", "b", file}, kFailure,
         "varnelo: cannot add a record to '" + cutimage + "': record 1 is cut short by the end of the file, and the "
         "new record's data after it would lengthen what it reads; nothing was written\n"},
    };
#ifdef _WIN32
    cases[7].err = "";
#endif
    const std::vector<std::string> names = Names();
    const std::string bytes = ReadAll(image), cutbytes = ReadAll(cutimage), takenbytes = ReadAll(taken);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << r.err;
        if (!c.err.empty()) {
            EXPECT_EQ(r.err, c.err);
        }
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(Names(), names);
        EXPECT_EQ(ReadAll(image), bytes);
        EXPECT_EQ(ReadAll(cutimage), cutbytes);
        EXPECT_EQ(ReadAll(taken), takenbytes);
    }
}

} // namespace
