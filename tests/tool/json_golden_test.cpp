// The --json output of list and check, byte for byte against files kept in
// tests/tool/golden: small containers with each thing the output tells
// (both forms, odd tag bytes, records cut short, outside the file,
// overlapping or out of reach, digests, patterns), so that any change to the
// bytes a script may parse shows here.
//
// VARNELO_WRITE_GOLDEN=1 in the environment writes the files from the tool
// instead of comparing; the test then fails, so that such a run is never
// taken for a passing one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"
#include "tool/json_bytes.h"

namespace {

using varnelo::testing::Pattern;
using varnelo::testing::ReadAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::PluginPathForChild;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kShortItem = 7, kLeftOut = 9;

void WriteBytes(const fs::path &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// Awkward tags and lengths: padding spaces, an empty record, storelen above
// filelen, a backslash and a quote, and a later record that its tags cannot
// reach.
ContainerBuilder Listing(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    b.add({"MEADOW  ", "settings-full-16", Pattern(40, 1)});
    b.add({"NOTE", "in\"tro", Pattern(1000, 2)});
    b.add({"a\\b", "x", Pattern(3, 3)});
    b.add({"", "", {}});
    ItemDesc longer{std::string("A\0B", 3), "sub", Pattern(100, 4)};
    longer.filelen = 90;
    b.add(longer);
    b.add({"NOTE", "in\"tro", Pattern(7, 5)}); // found as record 1
    return b;
}

// Every kind of byte a tag may hold: controls, DEL, C1, bytes that are no
// UTF-8, a cut-off sequence, valid two-, three- and four-byte characters.
ContainerBuilder OddTags() {
    ContainerBuilder b(false);
    b.add({"\x01\x1f\x7f\t\n", "\xc2\x80\xc2\x9f\xc3\xa9", Pattern(5, 6)});
    b.add({"\xff\xfe\x80", "\xe2\x82\xac\xf0\x9f\x98\x80\xe2\x82", Pattern(6, 7)});
    b.add({"\xed\xa0\x80", "\xc0\xaf\xf4\x90\x80\x80z", Pattern(7, 8)});
    b.add({"\"\\/", "\r\x1b[0m", Pattern(8, 9)});
    return b;
}

// What check tells: complete, stored shorter, hidden by an earlier record,
// overlapping, outside the file and cut short at the file's end.
std::vector<uint8_t> Damaged(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.align_items(16);
    ItemDesc first{"ALPHA", "settings", Pattern(40, 91)};
    first.offset = 0x2000;
    b.add(first);
    ItemDesc shorter{"NOTES", "short", Pattern(20, 92)};
    shorter.filelen = 40;
    b.add(shorter);
    b.add({"ALPHA", "settings", Pattern(8, 93)});
    ItemDesc twice{"MEDIA", "twice", Pattern(16, 94)};
    twice.offset = 0x2000;
    twice.store = false;
    b.add(twice);
    ItemDesc outside{"NOTES", "outside", {}};
    outside.offset = 1u << 20;
    outside.storelen = outside.filelen = 64;
    outside.store = false;
    b.add(outside);
    b.add({"MEDIA", "payload", Pattern(100, 95)});
    std::vector<uint8_t> bytes = b.bytes();
    bytes.resize(b.placed(5).offset + 50);
    return bytes;
}

struct Golden {
    const char *file;                    // in tests/tool/golden
    std::function<std::vector<uint8_t>()> image;
    std::vector<std::string> args;       // before and after the image's name; "IMAGE" stands for it
    int exit_code;
    bool plugin = false;
    const char *name = "image.img"; // the image's file name
};

const Golden kGolden[] = {
    {"list-plain.json", [] { return Listing(false).bytes(); }, {"list", "--json", "IMAGE"}, kOk},
    {"list-enciphered.json", [] { return Listing(true).bytes(); }, {"list", "--json", "IMAGE"}, kOk},
    {"list-empty.json", [] { return ContainerBuilder(false).bytes(); }, {"list", "--json", "IMAGE"}, kOk},
    {"list-odd-tags.json", [] { return OddTags().bytes(); }, {"list", "--json", "IMAGE"}, kOk},
    {"list-damaged.json", [] { return Damaged(false); }, {"list", "--json", "IMAGE"}, kOk},
    {"list-sha256.json", [] { return Damaged(true); }, {"list", "--json", "--sha256", "IMAGE"}, kOk},
    {"list-pattern.json", [] { return Listing(false).bytes(); }, {"list", "--json", "IMAGE", "NOTE*", "*sub"}, kOk},
    {"check-plain.json", [] { return Listing(false).bytes(); }, {"check", "--json", "IMAGE"}, kOk},
    {"check-enciphered.json", [] { return Listing(true).bytes(); }, {"check", "--json", "IMAGE"}, kOk},
    {"check-empty.json", [] { return ContainerBuilder(true).bytes(); }, {"check", "--json", "IMAGE"}, kOk},
    {"check-odd-tags.json", [] { return OddTags().bytes(); }, {"check", "--json", "--sha256", "IMAGE"}, kOk},
    {"check-damaged-plain.json", [] { return Damaged(false); }, {"check", "--json", "IMAGE"}, kShortItem},
    {"check-damaged-enciphered.json", [] { return Damaged(true); }, {"check", "--json", "--sha256", "IMAGE"},
     kShortItem},
    {"check-plugin.json", [] { return Listing(true).bytes(); }, {"check", "--json", "--sha256", "IMAGE"}, kLeftOut,
     true},
    {"check-pattern.json", [] { return Damaged(false); }, {"check", "--json", "IMAGE", "MEDIA*"}, kShortItem},
#if !defined(_WIN32)
    // A name of bytes that no Windows file name holds: controls, DEL, bytes
    // that are no UTF-8, a quote.
    {"list-odd-name.json", [] { return ContainerBuilder(false).bytes(); }, {"list", "--json", "IMAGE"}, kOk, false,
     "a\x01\x1f\x7f\xff\xc3\"\\\xe2\x82\xac.img"},
#endif
};

TEST(JsonGolden, ListAndCheckKeepTheirBytes) {
    const bool write = std::getenv("VARNELO_WRITE_GOLDEN") != nullptr;
    const fs::path golden = fs::path(VARNELO_GOLDEN_DIR);
    TempDir scratch, files;
    for (const Golden &g : kGolden) {
        SCOPED_TRACE(g.file);
        // The image by a name relative to the folder the tool starts in, so
        // that the output does not hold the temporary folder's name.
        const std::string name = g.name;
        WriteBytes(files.path() / name, g.image());
        std::vector<std::string> args;
        if (g.plugin) args = {"--plugin", PluginPathForChild()};
        for (const std::string &a : g.args) args.push_back(a == "IMAGE" ? name : a);
        const ChildResult r = RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), "",
                                       files.path().string());
        EXPECT_EQ(r.exit_code, g.exit_code) << r.err;
        EXPECT_EQ(varnelo::testing::Utf8Fault(r.out), "");
        EXPECT_EQ(varnelo::testing::RawControlFault(r.out), "");
        if (write) {
            std::ofstream out(golden / g.file, std::ios::binary);
            out << r.out;
            ADD_FAILURE() << "written, not compared";
            continue;
        }
        const std::string want = ReadAll(golden / g.file);
        ASSERT_FALSE(want.empty()) << "no golden file";
        EXPECT_EQ(r.out, want);
    }
}

} // namespace
