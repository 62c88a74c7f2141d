// The reference host end to end: varnelo and varnelo-mkimage run as child
// processes on containers made by the test builder, plain and enciphered,
// with the built-in reader and with the built plug-in.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/builder.h"
#include "tool/child.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::PluginPathForChild;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

// Exit codes of varnelo.
constexpr int kOk = 0, kUsage = 2, kCannotOpen = 3, kNotContainer = 4, kNoItem = 5, kCannotWrite = 6,
              kShortItem = 7, kNoPlugin = 8, kLeftOut = 9;

// Bytes that differ from item to item and from place to place, with plenty
// of '\n' and '\r' so that any text-mode translation shows.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        const uint8_t b = static_cast<uint8_t>(x >> 24);
        v[i] = (b & 7) == 0 ? '\n' : (b & 7) == 1 ? '\r' : b;
    }
    return v;
}

std::string Bytes(const std::vector<uint8_t> &v, size_t n) {
    return std::string(reinterpret_cast<const char *>(v.data()), std::min(n, v.size()));
}

std::string ReadAll(const std::string &path) {
    std::ifstream in(fs::path(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) {
    std::ofstream out(fs::path(path), std::ios::binary);
    out << text;
}

// A path as a JSON string (ASCII paths only), with the "image_hex" member
// that follows it.
std::string JsonText(const std::string &text) {
    std::string out = "\"";
    for (char ch : text) {
        if (ch == '"' || ch == '\\') out += '\\';
        out += ch;
    }
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char b : text) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return out + "\",\n  \"image_hex\": \"" + hex + "\"";
}

std::set<std::string> Listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

class Tool : public ::testing::Test {
protected:
    // varnelo with `args`; with the built plug-in when `plugin` is set.
    ChildResult Run(std::vector<std::string> args, bool plugin = false) {
        if (plugin) args.insert(args.begin(), {"--plugin", PluginPathForChild()});
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }
    std::string Make(const ContainerBuilder &b, const std::string &name) {
        const std::string path = files.file(name);
        b.write(path);
        return path;
    }

    TempDir scratch; // the children's captured output
    TempDir files;   // containers and what comes out of them
};

// One container for listing: awkward tags, an empty item, storelen above
// filelen. Item data on 16-byte boundaries, so that the plain and the
// enciphered forms lay out the same.
ContainerBuilder ListingContainer(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add({"MEADOW  ", "settings-full-16", Pattern(40, 1)});
    b.add({"NOTE", "intro", Pattern(1000, 2)});
    b.add({"a\\b", "x\x01\x7f\xff", Pattern(3, 3)});
    b.add({"", "", {}});
    ItemDesc longer{std::string("A\0B", 3), "sub", Pattern(100, 4)};
    longer.filelen = 90;
    b.add(longer);
    return b;
}

class ToolForms : public Tool, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Forms, ToolForms, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Enciphered" : "Plain"; });

TEST_P(ToolForms, ListShowsFormCountAndEveryRecord) {
    const std::string image = Make(ListingContainer(GetParam()), "list.img");
    for (bool plugin : {false, true}) {
        const ChildResult r = Run({"list", image}, plugin);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, "image:  " + image + "\n" + "form:   " + (GetParam() ? "enciphered" : "plain") +
                             "\n"
                             "items:  5\n"
                             "\n"
                             "index  maintype        subtype           filelen  storelen  offset\n"
                             "    0  MEADOW\\x20\\x20  settings-full-16       40        40  0x00001450\n"
                             "    1  NOTE            intro                1000      1000  0x00001480\n"
                             "    2  a\\\\b            x\\x01\\x7f\\xff           3         3  0x00001870\n"
                             "    3  \\0              \\0                      0         0  0x00001880\n"
                             "    4  A\\0B            sub                    90       100  0x00001880\n")
            << (plugin ? "with the plug-in" : "built-in");
    }
}

TEST_P(ToolForms, ListAsJson) {
    const std::string image = Make(ListingContainer(GetParam()), "list.img");
    const ChildResult r = Run({"list", "--json", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out,
              "{\n  \"image\": " + JsonText(image) + ",\n  \"form\": \"" + (GetParam() ? "enciphered" : "plain") +
                  "\",\n"
                  "  \"itemcount\": 5,\n"
                  "  \"items\": [\n"
                  "    {\"index\": 0, \"maintype\": \"MEADOW\\\\x20\\\\x20\", \"subtype\": \"settings-full-16\", "
                  "\"maintype_hex\": \"4d4541444f572020\", \"subtype_hex\": \"73657474696e67732d66756c6c2d3136\", "
                  "\"filelen\": 40, \"storelen\": 40, \"offset\": 5200, \"reachable\": true, \"tags_find\": 0},\n"
                  "    {\"index\": 1, \"maintype\": \"NOTE\", \"subtype\": \"intro\", "
                  "\"maintype_hex\": \"4e4f544500000000\", \"subtype_hex\": \"696e74726f0000000000000000000000\", "
                  "\"filelen\": 1000, \"storelen\": 1000, \"offset\": 5248, \"reachable\": true, \"tags_find\": 1},\n"
                  "    {\"index\": 2, \"maintype\": \"a\\\\\\\\b\", \"subtype\": \"x\\\\x01\\\\x7f\\\\xff\", "
                  "\"maintype_hex\": \"615c620000000000\", \"subtype_hex\": \"78017fff000000000000000000000000\", "
                  "\"filelen\": 3, \"storelen\": 3, \"offset\": 6256, \"reachable\": true, \"tags_find\": 2},\n"
                  "    {\"index\": 3, \"maintype\": \"\\\\0\", \"subtype\": \"\\\\0\", "
                  "\"maintype_hex\": \"0000000000000000\", \"subtype_hex\": \"00000000000000000000000000000000\", "
                  "\"filelen\": 0, \"storelen\": 0, \"offset\": 6272, \"reachable\": true, \"tags_find\": 3},\n"
                  "    {\"index\": 4, \"maintype\": \"A\\\\0B\", \"subtype\": \"sub\", "
                  "\"maintype_hex\": \"4100420000000000\", \"subtype_hex\": \"73756200000000000000000000000000\", "
                  "\"filelen\": 90, \"storelen\": 100, \"offset\": 6272, \"reachable\": true, \"tags_find\": 4}\n"
                  "  ]\n"
                  "}\n");
}

TEST_P(ToolForms, ListOfAnEmptyContainer) {
    const std::string image = Make(ContainerBuilder(GetParam()), "empty.img");
    ChildResult r = Run({"list", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "image:  " + image + "\nform:   " + (GetParam() ? "enciphered" : "plain") + "\nitems:  0\n");
    r = Run({"list", "--json", image});
    EXPECT_EQ(r.out, "{\n  \"image\": " + JsonText(image) + ",\n  \"form\": \"" + (GetParam() ? "enciphered" : "plain") +
                         "\",\n  \"itemcount\": 0,\n  \"items\": []\n}\n");
}

// Records that their tags cannot reach: a later duplicate, and a later
// "VIDEZOR " record. list shows every record and marks those, with either
// reader; --index reads them with the built-in reader and refuses them with
// a plug-in.
ContainerBuilder HiddenContainer(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add({"ALPHA", "settings", Pattern(10, 81)});
    b.add({"VIDEZOR ", "one", Pattern(20, 82)});
    b.add({"ALPHA", "settings", Pattern(30, 83)});
    b.add({"VIDEZOR ", "two", Pattern(40, 84)});
    b.add({"MEDIA", "payload", Pattern(50, 85)});
    return b;
}

TEST_P(ToolForms, ListMarksRecordsTheirTagsCannotReach) {
    const std::string image = Make(HiddenContainer(GetParam()), "hidden.img");
    for (bool plugin : {false, true}) {
        ChildResult r = Run({"list", image}, plugin);
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.out.substr(r.out.find("\n\n") + 2),
                  "index  maintype     subtype   filelen  storelen  offset      note\n"
                  "    0  ALPHA        settings       10        10  0x00001450\n"
                  "    1  VIDEZOR\\x20  one            20        20  0x00001460\n"
                  "    2  ALPHA        settings       30        30  0x00001480  not reachable by its tags (they find "
                  "record 0)\n"
                  "    3  VIDEZOR\\x20  two            40        40  0x000014a0  not reachable by its tags (they find "
                  "record 1)\n"
                  "    4  MEDIA        payload        50        50  0x000014d0\n")
            << (plugin ? "plug-in" : "built-in");
        r = Run({"list", "--json", image}, plugin);
        EXPECT_NE(r.out.find("\"offset\": 5248, \"reachable\": false, \"tags_find\": 0}"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("\"offset\": 5280, \"reachable\": false, \"tags_find\": 1}"), std::string::npos) << r.out;
    }
}

TEST_P(ToolForms, ExtractByIndexReachesEveryRecord) {
    const std::string image = Make(HiddenContainer(GetParam()), "hidden.img");
    const uint32_t sizes[] = {10, 20, 30, 40, 50};
    for (bool plugin : {false, true}) {
        for (uint32_t i = 0; i < 5; ++i) {
            const std::string out = files.file("item" + std::to_string(i));
            const ChildResult r = Run({"extract", image, "--index", std::to_string(i), "-o", out}, plugin);
            const bool hidden = i == 2 || i == 3;
            if (plugin && hidden) {
                EXPECT_EQ(r.exit_code, kLeftOut) << i;
                EXPECT_EQ(r.err, "varnelo: record " + std::to_string(i) +
                                     (i == 2 ? " (\"ALPHA\" \"settings\") is not reachable through the plug-in: "
                                               "its tags find record 0\n"
                                             : " (\"VIDEZOR\\x20\" \"two\") is not reachable through the plug-in: "
                                               "its tags find record 1\n"));
                EXPECT_FALSE(fs::exists(out)) << i;
                continue;
            }
            EXPECT_EQ(r.exit_code, kOk) << i << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(ReadAll(out) == Bytes(Pattern(sizes[i], 81 + i), sizes[i]))
                << i << (plugin ? " with the plug-in" : "");
            fs::remove(out);
        }
    }
    const ChildResult r = Run({"extract", image, "--index", "5"});
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(r.err, "varnelo: no record 5 in '" + image + "': it has 5\n");
}

// check reads every record and tells each: plain and enciphered, built-in
// and through the plug-in.
TEST_P(ToolForms, CheckTellsEveryRecord) {
    ContainerBuilder b(GetParam());
    b.align_items(16);
    ItemDesc first{"ALPHA", "settings", Pattern(40, 91)};
    first.offset = 0x2000;                                           // 0 complete
    b.add(first);
    ItemDesc shorter{"NOTES", "short", Pattern(20, 92)};
    shorter.filelen = 40;                                            // 1 stored shorter
    b.add(shorter);
    b.add({"ALPHA", "settings", Pattern(8, 93)});                    // 2 hidden by 0
    ItemDesc twice{"MEDIA", "twice", Pattern(16, 94)};
    twice.offset = 0x2000;                                           // 3 inside record 0's bytes
    twice.store = false;
    b.add(twice);
    ItemDesc outside{"NOTES", "outside", {}};
    outside.offset = 1u << 20;                                       // 4 past the end
    outside.storelen = outside.filelen = 64;
    outside.store = false;
    b.add(outside);
    b.add({"MEDIA", "payload", Pattern(100, 95)});                   // 5 cut short below
    const std::string image = files.file("check.img");
    std::vector<uint8_t> bytes = b.bytes();
    const uint32_t cut = b.placed(5).offset + 50;
    bytes.resize(cut);
    {
        std::ofstream out(fs::path(image), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    const std::string held = GetParam() ? "48" : "50";
    const std::string rows_head = "image:  " + image + "\nform:   " + (GetParam() ? "enciphered" : "plain") +
                                  "\nitems:  6\n\n"
                                  "index  maintype  subtype   filelen  result\n";
    const std::string row0 = "    0  ALPHA     settings       40  complete; overlaps record 3\n";
    const std::string row1 = "    1  NOTES     short          40  stored shorter than its length: 20 of 40 bytes "
                             "stored\n";
    const std::string row3 = "    3  MEDIA     twice          16  complete; overlaps record 0\n";
    const std::string row4 = "    4  NOTES     outside        64  outside the file: the data would start at "
                             "1048576, the file has " + std::to_string(cut) + " bytes\n";
    const std::string row5 = "    5  MEDIA     payload       100  cut short: the file holds " + held +
                             " of 100 bytes\n";

    ChildResult r = Run({"check", image});
    EXPECT_EQ(r.exit_code, kShortItem) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, rows_head + row0 + row1 +
                         "    2  ALPHA     settings        8  complete; read by its index (its tags find record 0)\n" +
                         row3 + row4 + row5 +
                         "\n6 records: 3 complete, 1 cut short, 1 outside the file, 1 stored shorter than its "
                         "length; 2 overlap another record\n");

    r = Run({"check", image}, true);
    EXPECT_EQ(r.exit_code, kShortItem) << r.err;
    EXPECT_EQ(r.err, "varnelo: records left out: not reachable through the plug-in: 2\n");
    EXPECT_EQ(r.out, rows_head + row0 + row1 +
                         "    2  ALPHA     settings        8  not reachable by its tags: left out (they find record "
                         "0)\n" +
                         row3 + row4 + row5 +
                         "\n6 records: 2 complete, 1 cut short, 1 outside the file, 1 stored shorter than its "
                         "length, 1 left out: not reachable through the plug-in; 2 overlap another record\n");

    r = Run({"check", "--json", image});
    EXPECT_EQ(r.exit_code, kShortItem);
    for (const std::string &part :
         {std::string("\"result\": \"stored-short\", \"read\": 20, \"held\": 20, \"by_index\": false, \"overlaps\": "
                      "null"),
          std::string("\"result\": \"complete\", \"read\": 8, \"held\": 8, \"by_index\": true, \"overlaps\": null"),
          std::string("\"result\": \"cut-short\", \"read\": ") + held + ", \"held\": " + held,
          std::string("\"summary\": {\"records\": 6, \"complete\": 3, \"cut_short\": 1, \"outside\": 1, "
                      "\"stored_short\": 1, \"read_errors\": 0, \"left_out\": 0, \"overlapping\": 2, \"whole\": "
                      "false, ")})
        EXPECT_NE(r.out.find(part), std::string::npos) << part << "\n" << r.out;
}

// Exit 0 only when every record reads whole; 9 when the plug-in left some
// out and everything else read whole.
TEST_P(ToolForms, CheckExitCodes) {
    const std::string whole = Make(ListingContainer(GetParam()), "whole.img");
    const std::string hidden = Make(HiddenContainer(GetParam()), "hidden.img");
    const std::string empty = Make(ContainerBuilder(GetParam()), "empty.img");
    struct Case {
        const std::string *image;
        bool plugin;
        int code;
        const char *summary;
    } cases[] = {
        {&whole, false, kOk, "5 records: 5 complete\n"},
        {&whole, true, kOk, "5 records: 5 complete\n"},
        {&hidden, false, kOk, "5 records: 5 complete\n"},
        {&hidden, true, kLeftOut, "5 records: 3 complete, 2 left out: not reachable through the plug-in\n"},
        {&empty, false, kOk, "0 records: 0 complete\n"},
    };
    for (const Case &c : cases) {
        const ChildResult r = Run({"check", *c.image}, c.plugin);
        EXPECT_EQ(r.exit_code, c.code) << *c.image << " " << c.plugin << ": " << r.err;
        const std::string last = r.out.substr(r.out.rfind('\n', r.out.size() - 2) + 1);
        EXPECT_EQ(last, c.summary) << *c.image << " " << c.plugin;
    }
}

// Every item comes out byte for byte, filelen bytes of it, to a file and to
// standard output: one past the library's 10 MiB chunk and the tool's 8 MiB
// buffer, odd lengths, stored bytes beyond filelen, an empty item.
TEST_P(ToolForms, ExtractIsByteExact) {
    ContainerBuilder b(GetParam());
    struct Want {
        const char *main, *sub;
        std::vector<uint8_t> data;
        size_t filelen;
    };
    std::vector<Want> wants = {
        {"BIG", "data", Pattern((10u << 20) + 33, 11), (10u << 20) + 33},
        {"ODD", "x", Pattern(37, 12), 37},
        {"LONG", "y", Pattern(100, 13), 90},
        {"EMPTY", "z", {}, 0},
        {"NL", "crlf", std::vector<uint8_t>{'\r', '\n', '\n', 0x1a, '\r', 'x', '\n'}, 7},
    };
    for (const Want &w : wants) {
        ItemDesc desc{w.main, w.sub, w.data};
        desc.filelen = static_cast<uint32_t>(w.filelen);
        b.add(desc);
    }
    const std::string image = Make(b, "extract.img");
    for (bool plugin : {false, true}) {
        for (const Want &w : wants) {
            const std::string out = files.file(std::string(w.main) + ".out");
            ChildResult r = Run({"extract", image, w.main, w.sub, "-o", out}, plugin);
            EXPECT_EQ(r.exit_code, kOk) << w.main << ": " << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(ReadAll(out) == Bytes(w.data, w.filelen)) << w.main << (plugin ? " with the plug-in" : "");

            r = Run({"extract", image, w.main, w.sub}, plugin);
            EXPECT_EQ(r.exit_code, kOk) << w.main << ": " << r.err;
            EXPECT_TRUE(r.out == Bytes(w.data, w.filelen)) << w.main << " on standard output, " << r.out.size()
                                                          << " bytes";
        }
    }
}

// extract -o replaces FILE as cp does, but only once the item was read
// whole: a failure leaves FILE as it was, and no temporary file stays in
// its folder either way.
TEST_F(Tool, ExtractOutputIsReplacedAtomically) {
    ContainerBuilder b(true);
    b.add({"ALPHA", "settings", Pattern(5000, 101)});
    ItemDesc shorter{"NOTES", "short", Pattern(20, 102)};
    shorter.filelen = 40;
    b.add(shorter);
    const std::string image = Make(b, "replace.img");
    const std::string want = Bytes(Pattern(5000, 101), 5000);
    TempDir out_dir;
    const fs::path target = out_dir.path() / "target.bin";

    struct Case {
        const char *what;
        bool exists;
        const char *tags[2];
        int code;
        bool replaced;
    } cases[] = {
        {"new file", false, {"ALPHA", "settings"}, kOk, true},
        {"existing file", true, {"ALPHA", "settings"}, kOk, true},
        {"failed read, existing file", true, {"NOTES", "short"}, kShortItem, false},
        {"failed read, no file", false, {"NOTES", "short"}, kShortItem, false},
        {"no such item", true, {"NOTES", "none"}, kNoItem, false},
    };
    for (const Case &c : cases) {
        fs::remove(target);
        if (c.exists) WriteText(target.string(), "old contents");
        const ChildResult r = Run({"extract", image, c.tags[0], c.tags[1], "-o", target.string()});
        EXPECT_EQ(r.exit_code, c.code) << c.what << ": " << r.err;
        if (c.replaced) {
            EXPECT_TRUE(ReadAll(target.string()) == want) << c.what;
        } else if (c.exists) {
            EXPECT_EQ(ReadAll(target.string()), "old contents") << c.what;
        } else {
            EXPECT_FALSE(fs::exists(target)) << c.what;
        }
        const std::set<std::string> there = c.exists || c.replaced ? std::set<std::string>{"target.bin"}
                                                                   : std::set<std::string>{};
        EXPECT_EQ(Listing(out_dir.path()), there) << c.what;
    }
}

// A device as FILE is written in place, never replaced.
TEST_F(Tool, ExtractToADeviceWritesInPlace) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", Pattern(3000, 111)});
    const std::string image = Make(b, "device.img");
#if defined(_WIN32)
    const char *device = "NUL";
#else
    const char *device = "/dev/null";
#endif
    const ChildResult r = Run({"extract", image, "ALPHA", "settings", "-o", device});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(Listing(files.path()), std::set<std::string>{"device.img"});
}

#if !defined(_WIN32)
// A link as FILE: the file it points to is replaced (also when it does not
// exist yet) and the link stays; its permission bits are kept. A FIFO is
// written in place.
TEST_F(Tool, ExtractOutputFollowsLinksAndWritesDevicesInPlace) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", Pattern(3000, 111)});
    const std::string image = Make(b, "links.img");
    const std::string want = Bytes(Pattern(3000, 111), 3000);
    TempDir dir;
    const fs::path real = dir.path() / "sub" / "real.bin";
    fs::create_directory(dir.path() / "sub");
    WriteText(real.string(), "old");
    fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    fs::create_symlink("sub/real.bin", dir.path() / "link");
    fs::create_symlink("link", dir.path() / "link2");
    fs::create_symlink("sub/later.bin", dir.path() / "dangling");

    for (const char *name : {"link", "link2"}) {
        WriteText(real.string(), "old");
        const ChildResult r = Run({"extract", image, "ALPHA", "settings", "-o", (dir.path() / name).string()});
        EXPECT_EQ(r.exit_code, kOk) << name << ": " << r.err;
        EXPECT_TRUE(fs::is_symlink(dir.path() / name)) << name;
        EXPECT_TRUE(ReadAll(real.string()) == want) << name;
        EXPECT_EQ(fs::status(real).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
            << name;
    }
    ChildResult r = Run({"extract", image, "ALPHA", "settings", "-o", (dir.path() / "dangling").string()});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    EXPECT_TRUE(ReadAll((dir.path() / "sub" / "later.bin").string()) == want);
    EXPECT_EQ(Listing(dir.path() / "sub"), (std::set<std::string>{"later.bin", "real.bin"}));
    EXPECT_EQ(Listing(dir.path()), (std::set<std::string>{"dangling", "link", "link2", "sub"}));

    const fs::path fifo = dir.path() / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string got;
    std::thread reader([&] { got = ReadAll(fifo.string()); });
    r = Run({"extract", image, "ALPHA", "settings", "-o", fifo.string()});
    reader.join();
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_TRUE(got == want);
    EXPECT_TRUE(fs::is_fifo(fifo));
}

// Item data goes to a terminal only when asked for with -o -.
TEST_F(Tool, ExtractRefusesATerminalWithoutDashO) {
    ContainerBuilder b(false);
    b.add({"ALPHA", "settings", std::vector<uint8_t>{'h', 'i', '\n'}});
    const std::string image = Make(b, "tty.img");
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    const std::string terminal = ptsname(master);

    ChildResult r = RunChild(SiblingProgram("varnelo"), {"extract", image, "ALPHA", "settings"},
                             scratch.path().string(), terminal);
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_EQ(r.err, "varnelo: item data is not written to a terminal: give -o FILE, or -o - to write it anyway\n");
    r = RunChild(SiblingProgram("varnelo"), {"extract", image, "ALPHA", "settings", "-o", "-"},
                 scratch.path().string(), terminal);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    char echo[64] = {};
    const ssize_t n = read(master, echo, sizeof echo);
    EXPECT_GE(n, 2);
    EXPECT_EQ(std::string(echo, 2), "hi");
    close(master);
}

// --json stays valid UTF-8 whatever bytes the path holds; image_hex keeps
// them exactly.
TEST_F(Tool, JsonOfAPathThatIsNotUtf8) {
    const std::string image = files.file(std::string("bad\xff\xfe-name.img"));
    ContainerBuilder(false).write(image);
    for (const char *command : {"list", "check"}) {
        const ChildResult r = Run({command, "--json", image});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        const std::string dir = files.path().string();
        EXPECT_NE(r.out.find("\"image\": \"" + dir + "/bad\xef\xbf\xbd\xef\xbf\xbd-name.img\""), std::string::npos)
            << r.out;
        std::string hex;
        for (unsigned char ch : image) {
            static const char digits[] = "0123456789abcdef";
            hex += digits[ch >> 4];
            hex += digits[ch & 15];
        }
        EXPECT_NE(r.out.find("\"image_hex\": \"" + hex + "\""), std::string::npos) << r.out;
        // The raw bytes themselves, not their replacement, end the value.
        EXPECT_NE(r.out.find("fffe2d6e616d652e696d67\""), std::string::npos) << r.out;
    }
}
#endif

// Paths outside the ANSI code page: on Windows the tools' manifest makes it
// UTF-8, so Img_Open's ANSI path reaches the file.
TEST_F(Tool, PathsInUtf8) {
    const std::string name = "caf\xc3\xa9-\xce\xa9\xe2\x82\xac-\xe6\x96\x87.img"; // é, Ω, €, 文
#if defined(_WIN32)
    const std::string sep = "\\";
#else
    const std::string sep = "/";
#endif
    const std::string image = files.path().string() + sep + name;
    ContainerBuilder b(true);
    b.add({"ALPHA", "settings", Pattern(33, 121)});
    {
        const std::vector<uint8_t> bytes = b.bytes();
        std::ofstream out(fs::u8path(image), std::ios::binary);
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    ChildResult r = Run({"list", image});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out.rfind("image:  " + image + "\n", 0), 0u) << r.out;
    const std::string out = files.path().string() + sep + "out-\xce\xa9.bin";
    r = Run({"extract", image, "ALPHA", "settings", "-o", out});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    std::ifstream in(fs::u8path(out), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()) ==
                Bytes(Pattern(33, 121), 33));
    r = Run({"check", image}, true);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
}

// --plugin with a bare name loads the plug-in from the current folder.
TEST_F(Tool, PluginByNameFromTheCurrentFolder) {
    TempDir here;
    const fs::path built = PluginPathForChild();
    fs::copy_file(built, here.path() / built.filename());
    const ChildResult r = RunChild(SiblingProgram("varnelo"), {"--plugin", built.filename().string(), "info"},
                                   scratch.path().string(), "", here.path().string());
    EXPECT_EQ(r.exit_code, kOk) << r.err;
#if defined(_WIN32)
    EXPECT_EQ(r.out.rfind("reader:     .\\" + built.filename().string() + "\n", 0), 0u) << r.out;
#else
    EXPECT_EQ(r.out.rfind("reader:     ./" + built.filename().string() + "\n", 0), 0u) << r.out;
#endif
}

TEST_F(Tool, BothToolsTellTheirVersion) {
    ChildResult r = Run({"--version"});
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.out, "varnelo " VARNELO_TOOL_VERSION " (reader interface A336E328-2BDB-425e-8B34-5385B5747264)\n");
    r = RunChild(SiblingProgram("varnelo-mkimage"), {"--version"}, scratch.path().string());
    EXPECT_EQ(r.exit_code, 0);
    if (r.out.size() >= 2 && r.out.compare(r.out.size() - 2, 2, "\r\n") == 0) r.out.erase(r.out.size() - 2, 1);
    EXPECT_EQ(r.out, "varnelo-mkimage " VARNELO_TOOL_VERSION "\n");
}

#if !defined(_WIN32)
// The man pages are made from the help texts: every line of the help is in
// the page, escaped for roff, and --help prints the text as it is.
TEST_F(Tool, ManPagesSayWhatHelpSays) {
    for (const char *program : {"varnelo", "varnelo-mkimage"}) {
        const std::string help = ReadAll(std::string(VARNELO_HELP_DIR) + "/" + program + ".txt");
        const std::string man = ReadAll(std::string(VARNELO_MAN_DIR) + "/" + program + ".1");
        ASSERT_FALSE(help.empty()) << program;
        EXPECT_NE(man.find(".SH EXIT CODES\n"), std::string::npos) << program;
        EXPECT_NE(man.find(".SH OPTIONS\n"), std::string::npos) << program;
        std::istringstream lines(help);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.empty() || line.back() == ':' || line.rfind("usage: ", 0) == 0) continue;
            std::string roff;
            for (char ch : line) roff += ch == '\\' ? std::string("\\e") : ch == '-' ? std::string("\\-") : std::string(1, ch);
            EXPECT_NE(man.find("\n" + roff + "\n"), std::string::npos) << program << ": " << line;
        }
        const ChildResult r = RunChild(SiblingProgram(program), {"--help"}, scratch.path().string());
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, help) << program;
    }
}
#endif

// Tags on the command line use the escapes and the NUL padding; the lookup
// is the reader's own, "VIDEZOR " rule included.
TEST_F(Tool, ExtractTakesEscapedTags) {
    ContainerBuilder b(true);
    b.add({std::string("A\0B", 3), "t\\x", Pattern(20, 21)});
    b.add({std::string("A\0C", 3), "t\\x", Pattern(20, 22)});
    b.add({"SP  ", std::string("\x01\xff", 2), Pattern(20, 23)});
    b.add({"VIDEZOR ", "one", Pattern(20, 24)});
    b.add({"VIDEZOR ", "two", Pattern(20, 25)});
    const std::string image = Make(b, "tags.img");
    struct Case {
        const char *main, *sub;
        int seed; // whose data comes out; 0: none
    } cases[] = {
        {"A\\0B", "t\\\\x", 21},
        {"A\\0C", "t\\\\x", 22},
        {"A\\x00C", "t\\x5cx", 22},
        {"SP\\x20\\x20", "\\x01\\xFF", 23},
        {"SP  ", "\\x01\\xff\\0", 23},
        {"VIDEZOR\\x20", "two", 24}, // main type alone: the first such record
        {"VIDEZOR\\x20", "none", 24},
        {"A", "t\\\\x", 0},          // A and NULs is not A\0B
        {"SP", "\\x01\\xff", 0},     // the spaces count
        {"VIDEZOR", "one", 0},       // without the space an ordinary tag
    };
    for (const Case &c : cases) {
        const ChildResult r = Run({"extract", image, c.main, c.sub});
        if (c.seed == 0) {
            EXPECT_EQ(r.exit_code, kNoItem) << c.main << " " << c.sub;
            EXPECT_EQ(r.out, "");
        } else {
            EXPECT_EQ(r.exit_code, kOk) << c.main << " " << c.sub << ": " << r.err;
            EXPECT_TRUE(r.out == Bytes(Pattern(20, static_cast<uint32_t>(c.seed)), 20)) << c.main << " " << c.sub;
        }
    }
}

// Hostile tags: separators, dot-dots, NULs, control bytes, device names,
// duplicates, names that meet only in letter case, and records that only
// the in-memory table reaches. Every record gets its own safe file inside
// DIR with its own bytes, and nothing is written anywhere else.
TEST_P(ToolForms, ExtractAllMakesSafeDistinctNamesInsideDir) {
    struct Case {
        std::string main, sub;
        const char *name;
    };
    const std::vector<Case> cases = {
        {"NOTE", "intro", "NOTE.intro"},
        {"../..", "etc/pass", "%2E%2E%2F%2E%2E.etc%2Fpass"},
        {"..\\..", "..\\x", "%2E%2E%5C%2E%2E.%2E%2E%5Cx"},
        {"..", ".", "%2E%2E.%2E"},
        {"/abs", "C:\\w", "%2Fabs.C%3A%5Cw"},
        {std::string("A\0B", 3), std::string("\0\0c", 3), "A%00B.%00%00c"},
        {"x\x01\n\x1b", "\x7f\xff\t", "x%01%0A%1B.%7F%FF%09"},
        {"CON", "", "_CON._"},
        {"nul", "txt", "_nul.txt"},
        {"COM1", "y", "_COM1.y"},
        {"lpt1 ", "z. ", "_lpt1.z%2E"},
        {"trail. ", "dots..", "trail%2E.dots%2E%2E"},
        {"", "", "_._"},
        {"NOTE", "intro", "NOTE.intro~13"},
        {"note", "INTRO", "note.INTRO~14"},
        {"NOTE", "intro", "NOTE.intro~15"},
        {"VIDEZOR ", "one", "VIDEZOR.one"},
        {"VIDEZOR ", "two", "VIDEZOR.two"},
        {"50%", "a~b", "50%25.a%7Eb"},
    };
    ContainerBuilder b(GetParam());
    for (size_t i = 0; i < cases.size(); ++i)
        b.add({cases[i].main, cases[i].sub, Pattern(50 + 17 * i, static_cast<uint32_t>(100 + i))});
    const std::string image = Make(b, "hostile.img");
    TempDir out_parent;
    const fs::path dir = out_parent.path() / "out";
    fs::create_directory(dir);

    const ChildResult r = Run({"extract-all", image, "-d", dir.string()}, false);
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find(std::to_string(cases.size()) + " of " + std::to_string(cases.size()) + " items"),
              std::string::npos)
        << r.out;

    EXPECT_EQ(Listing(out_parent.path()), std::set<std::string>{"out"});
    std::set<std::string> expected;
    for (const Case &c : cases) expected.insert(c.name);
    ASSERT_EQ(Listing(dir), expected);
    for (size_t i = 0; i < cases.size(); ++i) {
        const std::vector<uint8_t> data = Pattern(50 + 17 * i, static_cast<uint32_t>(100 + i));
        EXPECT_TRUE(ReadAll((dir / cases[i].name).string()) == Bytes(data, data.size())) << cases[i].name;
        EXPECT_NE(r.out.find(cases[i].name), std::string::npos) << cases[i].name;
    }

    // The plug-in writes the same files, except for the records that their
    // tags cannot reach: those it names, leaves out, and ends with 9.
    const fs::path dir2 = out_parent.path() / "out2";
    fs::create_directory(dir2);
    const ChildResult p = Run({"extract-all", image, "-d", dir2.string()}, true);
    EXPECT_EQ(p.exit_code, kLeftOut) << p.err;
    EXPECT_EQ(p.err, "varnelo: item 13 (\"NOTE\" \"intro\") left out: not reachable through the plug-in (its tags "
                     "find record 0)\n"
                     "varnelo: item 15 (\"NOTE\" \"intro\") left out: not reachable through the plug-in (its tags "
                     "find record 0)\n"
                     "varnelo: item 17 (\"VIDEZOR\\x20\" \"two\") left out: not reachable through the plug-in (its "
                     "tags find record 16)\n");
    EXPECT_NE(p.out.find("16 of 19 items, "), std::string::npos) << p.out;
    EXPECT_NE(p.out.find("; 3 left out (not reachable through the plug-in)\n"), std::string::npos) << p.out;
    std::set<std::string> reachable = expected;
    for (const char *name : {"NOTE.intro~13", "NOTE.intro~15", "VIDEZOR.two"}) reachable.erase(name);
    EXPECT_EQ(Listing(dir2), reachable);
    for (const std::string &name : reachable)
        EXPECT_EQ(ReadAll((dir2 / name).string()), ReadAll((dir / name).string())) << name;
}

// What extract-all does with names that are already in DIR: by default the
// first one stops the run before anything is written; --skip-existing
// leaves them and writes the rest; --force replaces them, a link by a file
// (never what it points to). Nothing is ever written outside DIR.
TEST_F(Tool, ExtractAllPolicyForExistingNames) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(30, 31)});
    b.add({"KEEP", "me", Pattern(30, 32)});
    b.add({"LINK", "out", Pattern(30, 33)});
    const std::string image = Make(b, "taken.img");
#if defined(_WIN32)
    const bool links = false;
#else
    const bool links = true;
#endif
    struct Case {
        const char *policy; // "" for the default
        int code;
        const char *err;    // standard error, in full
        const char *last;   // the summary line
        bool note_written, keep_replaced, link_replaced;
    } cases[] = {
        {"", kCannotWrite,
         "varnelo: 'KEEP.me' is already in 'DIR' (record 1, \"KEEP\" \"me\"); nothing was written: --force replaces "
         "existing files, --skip-existing skips them\n",
         nullptr, false, false, false},
        {"--skip-existing", kOk, "", "1 of 3 items, 30 bytes, written to DIR; 2 skipped (already there)\n", true,
         false, false},
        {"--force", kOk, "", "3 of 3 items, 90 bytes, written to DIR\n", true, true, true},
    };
    for (const Case &c : cases) {
        TempDir parent;
        const fs::path dir = parent.path() / "out";
        fs::create_directory(dir);
        WriteText((dir / "KEEP.me").string(), "keep");
        const fs::path outside = parent.path() / "outside";
        WriteText(outside.string(), "outside");
        if (links) {
            fs::create_symlink("../outside", dir / "LINK.out");
        } else {
            WriteText((dir / "LINK.out").string(), "link");
        }
        std::vector<std::string> args = {"extract-all", image, "-d", dir.string()};
        if (c.policy[0] != '\0') args.push_back(c.policy);
        const ChildResult r = Run(args);
        auto with_dir = [&](std::string text) {
            for (size_t at; (at = text.find("DIR")) != std::string::npos;) text.replace(at, 3, dir.string());
            return text;
        };
        EXPECT_EQ(r.exit_code, c.code) << c.policy << ": " << r.err;
        EXPECT_EQ(r.err, with_dir(c.err)) << c.policy;
        if (c.last != nullptr) {
            EXPECT_GE(r.out.size(), with_dir(c.last).size());
            EXPECT_EQ(r.out.substr(r.out.size() - std::min(r.out.size(), with_dir(c.last).size())), with_dir(c.last))
                << c.policy << ": " << r.out;
        } else {
            EXPECT_EQ(r.out, "") << c.policy;
        }
        EXPECT_EQ(fs::exists(dir / "NOTE.intro"), c.note_written) << c.policy;
        EXPECT_EQ(ReadAll((dir / "KEEP.me").string()), c.keep_replaced ? Bytes(Pattern(30, 32), 30) : "keep")
            << c.policy;
        EXPECT_EQ(ReadAll(outside.string()), "outside") << c.policy;
        if (c.link_replaced) {
            EXPECT_FALSE(fs::is_symlink(dir / "LINK.out")) << c.policy;
            EXPECT_TRUE(ReadAll((dir / "LINK.out").string()) == Bytes(Pattern(30, 33), 30)) << c.policy;
        } else {
            EXPECT_EQ(fs::is_symlink(dir / "LINK.out"), links) << c.policy;
        }
        // No temporary file is left behind.
        std::set<std::string> names = {"KEEP.me", "LINK.out"};
        if (c.note_written) names.insert("NOTE.intro");
        EXPECT_EQ(Listing(dir), names) << c.policy;
    }

    // A record that the plug-in leaves out is never written, so a file with
    // its name does not stop the plug-in's run; the built-in reader, which
    // writes that record, stops at it.
    ContainerBuilder twice(false);
    twice.add({"NOTE", "intro", Pattern(30, 34)});
    twice.add({"NOTE", "intro", Pattern(30, 35)});
    const std::string twice_image = Make(twice, "twice.img");
    for (bool plugin : {true, false}) {
        TempDir parent;
        const std::string dir = (parent.path() / "out").string();
        fs::create_directory(dir);
        const std::string stale = (fs::path(dir) / "NOTE.intro~1").string();
        WriteText(stale, "stale");
        const ChildResult r = Run({"extract-all", twice_image, "-d", dir}, plugin);
        if (plugin) {
            EXPECT_EQ(r.exit_code, kLeftOut) << r.err;
            EXPECT_EQ(r.err, "varnelo: item 1 (\"NOTE\" \"intro\") left out: not reachable through the plug-in (its "
                             "tags find record 0)\n");
            const std::string last =
                "1 of 2 items, 30 bytes, written to " + dir + "; 1 left out (not reachable through the plug-in)\n";
            EXPECT_TRUE(r.out.size() >= last.size() && r.out.substr(r.out.size() - last.size()) == last) << r.out;
            EXPECT_TRUE(ReadAll((fs::path(dir) / "NOTE.intro").string()) == Bytes(Pattern(30, 34), 30));
            EXPECT_EQ(Listing(dir), (std::set<std::string>{"NOTE.intro", "NOTE.intro~1"}));
        } else {
            EXPECT_EQ(r.exit_code, kCannotWrite) << r.err;
            EXPECT_EQ(r.err, "varnelo: 'NOTE.intro~1' is already in '" + dir +
                                 "' (record 1, \"NOTE\" \"intro\"); nothing was written: --force replaces existing "
                                 "files, --skip-existing skips them\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(Listing(dir), std::set<std::string>{"NOTE.intro~1"});
        }
        EXPECT_EQ(ReadAll(stale), "stale") << plugin;
    }

    // --force replaces a file only with an item read in full: one whose
    // data ends early leaves the old file as it was, and no temporary file.
    ContainerBuilder short_one(true);
    ItemDesc shorter{"SHORT", "item", Pattern(20, 36)};
    shorter.filelen = 40;
    short_one.add(shorter);
    short_one.add({"OK", "item", Pattern(20, 37)});
    const std::string short_image = Make(short_one, "short.img");
    for (bool plugin : {false, true}) {
        TempDir parent;
        const std::string dir = (parent.path() / "out").string();
        fs::create_directory(dir);
        const std::string old = (fs::path(dir) / "SHORT.item").string();
        WriteText(old, "old");
        const ChildResult r = Run({"extract-all", short_image, "-d", dir, "--force"}, plugin);
        EXPECT_EQ(r.exit_code, kShortItem) << r.err;
        EXPECT_EQ(r.err, "varnelo: item 0 (\"SHORT\" \"item\") -> 'SHORT.item': its data ends after 20 of 40 "
                         "bytes\n")
            << plugin;
        const std::string last = "1 of 2 items, 20 bytes, written to " + dir + "\n";
        EXPECT_TRUE(r.out.size() >= last.size() && r.out.substr(r.out.size() - last.size()) == last) << r.out;
        EXPECT_EQ(ReadAll(old), "old") << plugin;
        EXPECT_TRUE(ReadAll((fs::path(dir) / "OK.item").string()) == Bytes(Pattern(20, 37), 20)) << plugin;
        EXPECT_EQ(Listing(dir), (std::set<std::string>{"OK.item", "SHORT.item"})) << plugin;
    }
}

// The folder is settled before anything starts: a missing one, or a file,
// is one error and nothing is made.
TEST_F(Tool, ExtractAllNeedsAnExistingFolder) {
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(30, 31)});
    const std::string image = Make(b, "one.img");
    const std::string missing = files.file("no-such-folder");
    const std::string file = files.file("a-file");
    WriteText(file, "x");
    for (const std::string &dir : {missing, file}) {
        const ChildResult r = Run({"extract-all", image, "-d", dir});
        EXPECT_EQ(r.exit_code, kCannotWrite) << dir;
        EXPECT_EQ(r.err.rfind("varnelo: cannot write into '" + dir + "': ", 0), 0u) << r.err;
        EXPECT_EQ(r.out, "");
    }
    EXPECT_FALSE(fs::exists(missing));
    EXPECT_EQ(ReadAll(file), "x");
}

TEST_F(Tool, InfoShowsTheIdentity) {
    ChildResult r = Run({"info"});
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    const std::string identity = "type:       A336E328-2BDB-425e-8B34-5385B5747264\n"
                                 "name:       varnelo\n"
                                 "version:    256 (0x100)\n"
                                 "author:     varnelo developers\n"
                                 "interface:  A336E328-2BDB-425e-8B34-5385B5747264, 6 operations\n";
    EXPECT_EQ(r.out, "reader:     built-in\n" + identity);
    r = Run({"info"}, true);
    EXPECT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(r.out, "reader:     " + PluginPathForChild() + "\n" + identity);
}

class ToolTrace : public Tool, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Readers, ToolTrace, ::testing::Values(false, true),
                         [](const auto &p) { return p.param ? "Plugin" : "BuiltIn"; });

// --trace copies the debug channel to standard error as it is sent, from the
// built-in reader (Linux listener, or the debug-print exceptions on Windows)
// and from the plug-in.
TEST_P(ToolTrace, ShowsTheDebugChannel) {
    ContainerBuilder b(true);
    b.add({"NOTE", "intro", Pattern(64, 41)});
    ItemDesc shorter{"SHORT", "item", Pattern(20, 42)};
    shorter.filelen = 40; // stored shorter than its length
    b.add(shorter);
    const std::string image = Make(b, "trace.img");
    const std::string closing = "trace: Closing image now! \ntrace: CloseImage OK \n";

    ChildResult r = Run({"--trace", "extract", image, "NOTE", "intro", "-o", files.file("o")}, GetParam());
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.err, "trace: Img_OpenItem now! \ntrace: Img_OpenItem[NOTE][intro]\n" + closing);

    r = Run({"--trace", "extract", image, "NOTE", "nope"}, GetParam());
    EXPECT_EQ(r.exit_code, kNoItem);
    EXPECT_EQ(r.err, "trace: Img_OpenItem now! \ntrace: Img_OpenItem[NOTE][nope]\n"
                     "trace: Img_OpenItem: cannot find item NOTE nope\n" +
                         closing + "varnelo: no item \"NOTE\" \"nope\" in '" + image + "'\n");

    // 20 bytes arrive, then the position is off the 16-byte grid: the
    // alignment notice (GBK bytes, escaped), and the item cannot be read in
    // full.
    r = Run({"--trace", "extract", image, "SHORT", "item"}, GetParam());
    EXPECT_EQ(r.exit_code, kShortItem);
    EXPECT_EQ(r.err, "trace: Img_OpenItem now! \ntrace: Img_OpenItem[SHORT][item]\n"
                     "trace: \\xc7\\xeb\\xb0\\xb4\\xd5\\xd5\\xb6\\xd4\\xc6\\xeb\\xb9\\xe6\\xd4\\xf2\\xc0\\xb4\\xb4"
                     "\\xa6\\xc0\\xed\\xa3\\xa1\n" +
                         closing +
                         "varnelo: cannot read the item \"SHORT\" \"item\" in full: its data ends after 20 of 40 bytes\n");

    // list reads the header and the table itself: no reader is involved.
    r = Run({"--trace", "list", image}, GetParam());
    EXPECT_EQ(r.exit_code, kOk);
    EXPECT_EQ(r.err, "");
}

// Every failure has its own exit code and one clear line on standard error.
TEST_F(Tool, ExitCodes) {
    ContainerBuilder b(true);
    ItemDesc shorter{"SHORT", "item", Pattern(20, 51)};
    shorter.filelen = 40;
    b.add(shorter);
    b.add({"OK", "item", Pattern(20, 52)});
    const std::string image = Make(b, "codes.img");
    const std::string text = files.file("notes.txt");
    WriteText(text, "These are notes, not a container. They are long enough for a header: 80 bytes or more.\n");
    const std::string empty = files.file("empty");
    WriteText(empty, "");
    const std::string missing = files.file("missing.img");
    const std::string folder = files.path().string();
    const std::string no_dir = files.file("no-such-folder");
    const std::string in_missing = (fs::path(no_dir) / "x").string();
    // Room for two records at 96, a file that ends after the first: 96 +
    // 1024 + 10 bytes.
    ContainerBuilder cut(false);
    cut.table_at(96).item_count(2);
    cut.add({"OK", "item", Pattern(10, 53)});
    const std::string table_cut = Make(cut, "table-cut.img");
    // 0x400000 records would need a table of 4 GiB.
    const std::string too_many = Make(ContainerBuilder(false).item_count(0x400000), "too-many.img");
    const std::string cut_says =
        "varnelo: '" + table_cut + "' is not an image container: the item table needs 2048 bytes at offset 96 and "
        "the file has 1130";
    const std::string many_says = "varnelo: '" + too_many +
                                  "' is not an image container: its item count 4194304 is too large (a table of "
                                  "4 GiB or more)";

    struct Case {
        std::vector<std::string> args;
        int code;
        std::string says; // a part of the first line on standard error; all of it when it starts "varnelo: "
    } cases[] = {
        {{}, kUsage, "no command given"},
        {{"bogus"}, kUsage, "unknown command 'bogus'"},
        {{"--bogus", "list", image}, kUsage, "unknown option --bogus"},
        {{"list"}, kUsage, "usage: varnelo"},
        {{"list", image, "more"}, kUsage, "usage: varnelo"},
        {{"list", image, "-o", "x"}, kUsage, "usage: varnelo"},
        {{"extract", image, "OK"}, kUsage, "usage: varnelo"},
        {{"extract", image, "OK", "item", "--json"}, kUsage, "usage: varnelo"},
        {{"extract", image, "A\\q", "item"}, kUsage, "unknown escape \\q"},
        {{"extract", image, "123456789", "item"}, kUsage, "longer than 8 bytes"},
        {{"extract", image, "OK", "12345678901234567"}, kUsage, "longer than 16 bytes"},
        {{"extract-all", image}, kUsage, "usage: varnelo"},
        {{"extract-all", image, "-d"}, kUsage, "-d needs a value"},
        {{"--plugin"}, kUsage, "--plugin needs a value"},
        {{"list", missing}, kCannotOpen, "cannot open"},
        {{"list", folder}, kCannotOpen, "cannot open"},
        {{"extract-all", missing, "-d", no_dir}, kCannotOpen, "cannot open"},
        {{"list", text}, kNotContainer, "is not an image container: no signature, plain or enciphered"},
        {{"list", empty}, kNotContainer, "is not an image container: it is too short for a header (0 bytes"},
        {{"extract", text, "OK", "item"}, kNotContainer, "is not an image container: no signature"},
        {{"check", empty}, kNotContainer, "is not an image container: it is too short for a header"},
        {{"list", table_cut}, kNotContainer, cut_says},
        {{"check", table_cut}, kNotContainer, cut_says},
        {{"list", too_many}, kNotContainer, many_says},
        {{"extract-all", too_many, "-d", folder}, kNotContainer, many_says},
        {{"extract", image, "OK", "none", "-o", files.file("never")}, kNoItem, "no item \"OK\" \"none\" in"},
        {{"extract", image, "--index", "2"}, kNoItem, "no record 2 in '"},
        {{"extract", image, "--index", "-1"}, kUsage, "--index needs a record number, not '-1'"},
        {{"extract", image, "--index", "1x"}, kUsage, "--index needs a record number"},
        {{"extract", image, "--index", "4294967296"}, kUsage, "--index needs a record number"},
        {{"extract", image, "OK", "item", "--index", "1"}, kUsage, "usage: varnelo"},
        {{"list", image, "--index", "1"}, kUsage, "usage: varnelo"},
        {{"extract", image, "OK", "item", "--force"}, kUsage, "usage: varnelo"},
        {{"extract-all", image, "-d", folder, "--force", "--skip-existing"}, kUsage, "exclude each other"},
        {{"check"}, kUsage, "usage: varnelo [--plugin PATH] [--trace] check IMAGE [--json]"},
        {{"check", image, "-d", folder}, kUsage, "usage: varnelo"},
        {{"check", missing}, kCannotOpen, "cannot open"},
        {{"extract-all", image, "-d", no_dir}, kCannotWrite, "cannot write into"},
        {{"extract", image, "OK", "item", "-o", in_missing}, kCannotWrite, "cannot write"},
        {{"extract-all", image, "-d", in_missing}, kCannotWrite, "cannot write into"},
        {{"extract", image, "OK", "item", "-o", image}, kCannotWrite, "cannot write"}, // the image stays
        {{"extract-all", image, "-d", text}, kCannotWrite, "cannot write into"},
        {{"extract", image, "SHORT", "item", "-o", files.file("short")}, kShortItem, "cannot read the item \"SHORT\" \"item\" in full"},
        {{"--plugin", files.file("no-plugin.so"), "list", image}, kNoPlugin, "cannot load the plug-in"},
        {{"--plugin", text, "info"}, kNoPlugin, "cannot load the plug-in"},
    };
    for (const Case &c : cases) {
        std::string shown;
        for (const std::string &a : c.args) shown += " " + a;
        const ChildResult r = Run(c.args);
        EXPECT_EQ(r.exit_code, c.code) << shown << "\n" << r.err;
        const std::string first = r.err.substr(0, r.err.find('\n'));
        EXPECT_EQ(first.rfind("varnelo: ", 0), 0u) << shown << ": " << r.err;
        if (c.says.rfind("varnelo: ", 0) == 0) {
            EXPECT_EQ(first, c.says) << shown;
        } else {
            EXPECT_NE(first.find(c.says), std::string::npos) << shown << ": " << r.err;
        }
        // One line; a usage error adds the pointer to --help.
        EXPECT_EQ(r.err.substr(first.size()), c.code == kUsage ? "\nTry 'varnelo --help'.\n" : "\n") << shown;
        EXPECT_EQ(r.out, "") << shown;
    }
    const ChildResult still = Run({"extract", image, "OK", "item"});
    EXPECT_EQ(still.exit_code, kOk) << "the image was harmed: " << still.err;
    // Failed extractions leave no output file behind.
    EXPECT_FALSE(fs::exists(files.file("never")));
    EXPECT_FALSE(fs::exists(files.file("short")));

    const ChildResult help = Run({"--help"});
    EXPECT_EQ(help.exit_code, kOk);
    EXPECT_EQ(help.err, "");
    for (const char *part : {"Exit codes:", "  8  the plug-in", "  9  records left out", "\\xNN", "~INDEX", "VIDEZOR",
                             "check IMAGE [--json]", "--skip-existing", "--index N"})
        EXPECT_NE(help.out.find(part), std::string::npos) << part;
}

// A library that is not this kind of plug-in is refused by its identity.
TEST_F(Tool, PluginWithoutTheIdentityIsRefused) {
#if defined(_WIN32)
    const std::string other = "kernel32.dll";
#else
    const std::string other = "libc.so.6";
#endif
    const ChildResult r = Run({"--plugin", other, "info"});
    EXPECT_EQ(r.exit_code, kNoPlugin);
    EXPECT_NE(r.err.find("an identity export is missing"), std::string::npos) << r.err;
}

#if !defined(_WIN32)
TEST_F(Tool, StandardOutputThatRefusesIsAWriteError) {
    ContainerBuilder b(false);
    b.add({"OK", "item", Pattern(20, 61)});
    const std::string image = Make(b, "full.img");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"list", image}, std::vector<std::string>{"extract", image, "OK", "item"}}) {
        const ChildResult r = RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), "/dev/full");
        EXPECT_EQ(r.exit_code, kCannotWrite) << args[0];
        EXPECT_NE(r.err.find("varnelo: cannot write"), std::string::npos) << r.err;
    }
}
#endif

// varnelo-mkimage makes what its manifest says; varnelo reads it back.
TEST_F(Tool, MkimageMakesTheManifestsContainer) {
    const std::vector<uint8_t> big = Pattern(3u << 20, 71);
    {
        std::ofstream out(fs::path(files.file("big.bin")), std::ios::binary);
        out.write(reinterpret_cast<const char *>(big.data()), static_cast<std::streamsize>(big.size()));
    }
    WriteText(files.file("small.txt"), "small\n");
    WriteText(files.file("m.txt"), "# a sample\n"
                                   "enciphered yes\n"
                                   "align 16\n"
                                   "item MEADOW\\x20\\x20 settings-full-16 small.txt\n"
                                   "\n"
                                   "item A\\0B t\\\\x big.bin\n");
    const std::string image = files.file("made.img");
    ChildResult r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), image},
                             scratch.path().string());
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // A text-only tool: on Windows its lines end in CR LF.
    if (r.out.size() >= 2 && r.out.compare(r.out.size() - 2, 2, "\r\n") == 0) r.out.erase(r.out.size() - 2, 1);
    EXPECT_EQ(r.out, image + ": enciphered container, 2 items, " + std::to_string(fs::file_size(image)) +
                         " bytes\n");

    r = Run({"list", image});
    EXPECT_NE(r.out.find("form:   enciphered\nitems:  2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    0  MEADOW\\x20\\x20  settings-full-16        6         6  0x00000850\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("    1  A\\0B            t\\\\x              3145728   3145728  0x00000860\n"),
              std::string::npos)
        << r.out;
    r = Run({"extract", image, "A\\0B", "t\\\\x"});
    EXPECT_TRUE(r.out == Bytes(big, big.size()));

    struct Bad {
        std::string manifest;
        int code;
        const char *says;
    } bad[] = {
        {"enciphered maybe\n", 2, "m.txt:1: enciphered yes or no"},
        {"\nfrobnicate\n", 2, "m.txt:2: unknown directive 'frobnicate'"},
        {"item A\n", 2, "item MAINTYPE SUBTYPE FILE"},
        {"item 123456789 s small.txt\n", 2, "longer than 8 bytes"},
        {"align 0\n", 2, "align needs one number above 0"},
        {"item A B nothing-here.bin\n", 3, "nothing-here.bin': No such file or directory"},
        {"item A B huge.bin\n", 1,
         "cannot make the container: record 0: its 5368709120 bytes are more than the 4294967295 that a length can hold"},
        {"item A B half.bin\nitem A C half.bin\n", 1,
         "cannot make the container: record 1 (\"A\" \"C\"): its data would end at byte 6442453072, past the first 4 GiB"},
    };
    // Sparse where the file system allows: nothing needs to be written, and
    // the limits are told before anything is.
    {
        std::ofstream(fs::path(files.file("huge.bin")), std::ios::binary).put('x');
        fs::resize_file(files.file("huge.bin"), uint64_t{5} << 30);
        std::ofstream(fs::path(files.file("half.bin")), std::ios::binary).put('x');
        fs::resize_file(files.file("half.bin"), uint64_t{3} << 30);
    }
    for (const Bad &c : bad) {
        WriteText(files.file("m.txt"), c.manifest);
        r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), files.file("bad.img")},
                     scratch.path().string());
        EXPECT_EQ(r.exit_code, c.code) << c.manifest;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.manifest << r.err;
        EXPECT_FALSE(fs::exists(files.file("bad.img"))) << c.manifest;
    }
    // Past the 256 MiB that it once made in memory: streamed, with holes.
    {
        std::ofstream(fs::path(files.file("large.bin")), std::ios::binary).put('x');
        fs::resize_file(files.file("large.bin"), (256u << 20) + 1);
    }
    WriteText(files.file("m.txt"), "enciphered no\nitem A B large.bin\n");
    r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("m.txt"), files.file("large.img")},
                 scratch.path().string());
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(fs::file_size(files.file("large.img")), 80u + 1024u + (256u << 20) + 1);
    fs::remove(files.file("large.img"));
    r = RunChild(SiblingProgram("varnelo-mkimage"), {files.file("no-manifest.txt"), files.file("bad.img")},
                 scratch.path().string());
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_NE(r.err.find("no-manifest.txt': No such file or directory"), std::string::npos) << r.err;
}

} // namespace
