// varnelo pack of an unpack folder whose manifest lists new records (tags
// and a file only): placed as varnelo add places them, byte for byte; other
// partial entries refused with their line; the new file read beneath the
// folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::ReadAll;
using varnelo::testing::WriteAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

// Drives the varnelo program as a child process and judges it by its exit code, its messages and
// the images it writes. Each test follows one path: build a three-record image, unpack it, append
// one entry to the manifest, then pack the folder. Any file the entry names must be in the folder
// before pack runs. The line that Append returns feeds the expected error text, so the edit and
// the check stay in step.
constexpr int kOk = 0, kUsage = 2, kCannotOpen = 3;

// Repeatable bytes from a linear congruential generator: the same `n` and `seed` give the same
// string on every run. Unsigned wraparound is part of the arithmetic.
std::string Pattern(size_t n, uint32_t seed) {
    std::string v(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1664525u + 1013904223u;
        // Takes the top byte, because the low bits of a generator modulo a power of two repeat
        // after short periods.
        v[i] = static_cast<char>(x >> 24);
    }
    return v;
}

// Items close behind the table, so that a record more reaches them.
ContainerBuilder Small(bool enciphered) {
    // The three records get indexes 0 to 2, so an appended entry is records[3] in the messages and
    // makes "4 items" in the summary. Changing the count here breaks both.
    ContainerBuilder b(enciphered);
    b.align_items(512);
    b.add({"ALPHA", "settings", std::vector<uint8_t>(21, 'a')});
    const std::string media = Pattern(30000, 2);
    b.add({"MEDIA", "payload", std::vector<uint8_t>(media.begin(), media.end())});
    b.add({"NOTES", "readme", std::vector<uint8_t>(4099, 'n')});
    return b;
}

class PackNewRecord : public ::testing::Test {
  protected:
    ChildResult Run(const std::vector<std::string> &args) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
    }
    std::string Make(bool enciphered, const std::string &name) {
        const std::vector<uint8_t> bytes = Small(enciphered).bytes();
        const fs::path path = files.path() / name;
        WriteAll(path, std::string(bytes.begin(), bytes.end()));
        return path.string();
    }
    fs::path Unpack(const std::string &image, const std::string &name) {
        const fs::path dir = files.path() / name;
        fs::create_directory(dir);
        const ChildResult r = Run({"unpack", image, "-d", dir.string()});
        // EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. After a
        // failed unpack the test still goes on with the folder.
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        return dir;
    }
    // Puts `entry` (one line) after the manifest's last record. Returns its line.
    int Append(const fs::path &dir, const std::string &entry) {
        const fs::path path = dir / "varnelo.manifest.json";
        std::string text = ReadAll(path);
        // Relies on the records array being the last one in the manifest, and on it not being
        // empty, as the inserted text starts with a comma.
        const size_t end = text.rfind(']');
        EXPECT_NE(end, std::string::npos);
        size_t last = end;
        while (last > 0 && (text[last - 1] == ' ' || text[last - 1] == '\n')) --last;
        text.insert(last, ",\n    " + entry);
        WriteAll(path, text);
        return 2 + static_cast<int>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(last), '\n'));
    }
    TempDir scratch, files;
};

TEST_F(PackNewRecord, PlacedAsAddPlacesIt) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        // Both passes share the `files` folder, so the tag keeps their images and folders apart.
        const std::string tag = enciphered ? "e" : "p";
        const std::string image = Make(enciphered, "a-" + tag + ".img");
        const fs::path dir = Unpack(image, "unpacked-" + tag);
        const std::string item = Pattern(5001, 7);
        WriteAll(dir / "added.bin", item);
        // In the raw string, JSON's double backslash stands for one, so the subtype is the same
        // seven characters that the add command gets below.
        Append(dir, R"({"maintype": "EXTRA", "subtype": "new\\x01", "file": "added.bin"})");
        const std::string packed = (files.path() / ("packed-" + tag + ".img")).string();
        const ChildResult r = Run({"pack", dir.string(), "-o", packed});
        EXPECT_EQ(r.exit_code, kOk) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("4 items"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("; 1 changed"), std::string::npos) << r.out;

        const std::string added = (files.path() / ("added-" + tag + ".img")).string();
        const ChildResult a = Run({"add", image, "EXTRA", "new\\x01", (dir / "added.bin").string(), "-o", added});
        ASSERT_EQ(a.exit_code, kOk) << a.err;
        EXPECT_NE(a.out.find("moved up by"), std::string::npos) << a.out; // the table's growth reached items
        // EXPECT_TRUE on the comparison keeps a failure from printing two whole binary images.
        EXPECT_TRUE(ReadAll(packed) == ReadAll(added));

        const ChildResult got = Run({"extract", packed, "EXTRA *", "-o", "-"});
        EXPECT_EQ(got.exit_code, kOk) << got.err;
        EXPECT_TRUE(got.out == item);
    }
}

TEST_F(PackNewRecord, OtherPartialEntriesAreRefusedWithTheirLine) {
    const std::string image = Make(false, "partial.img");
    const struct {
        const char *entry;
        std::string says;
    } cases[] = {
        {R"({"index": 3, "maintype": "EXTRA", "subtype": "new", "file": "added.bin", "size": 5})", "records[3].xxh64: missing"},
        {R"({"maintype": "EXTRA", "subtype": "new", "file": "added.bin", "note": ""})", "records[3].note: unknown field"},
        {R"({"index": 4, "maintype": "EXTRA", "subtype": "new", "file": "added.bin"})",
         "records[3].index: 4, but it is record 3 (records keep their order)"},
        {R"({"maintype": "EXTRA", "subtype": "new", "file": "ALPHA.settings"})", "records[3].file: record 0 has this file too"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.entry);
        // Append changes the manifest for good, so each case unpacks into a folder of its own.
        const fs::path dir = Unpack(image, "partial-" + std::to_string(n++));
        WriteAll(dir / "added.bin", "new bytes");
        const int line = Append(dir, c.entry);
        const std::string out = (dir.parent_path() / (dir.filename().string() + ".img")).string();
        const ChildResult r = Run({"pack", dir.string(), "-o", out});
        EXPECT_EQ(r.exit_code, kUsage) << r.err;
        EXPECT_EQ(r.err, "varnelo: " + dir.string() + "/varnelo.manifest.json:" + std::to_string(line) + ": " +
                             c.says + "\n");
        EXPECT_FALSE(fs::exists(out));
    }
}

#ifndef _WIN32
TEST_F(PackNewRecord, TheNewFileIsReadBeneathTheFolder) {
    if (::geteuid() != 0) GTEST_SKIP() << "a link of another user needs root";
    const std::string image = Make(false, "link.img");
    const fs::path dir = Unpack(image, "link");
    const fs::path secret = files.path() / "secret";
    WriteAll(secret, "root's secret bytes");
    fs::create_symlink(secret, dir / "added.bin");
    // lchown changes the owner of the link itself, where chown would follow it to the target. The
    // target stays root's and readable to this process, so the refusal rests on who owns the link.
    ASSERT_EQ(::lchown((dir / "added.bin").c_str(), 65534, 65534), 0);
    const int line = Append(dir, R"({"maintype": "EXTRA", "subtype": "new", "file": "added.bin"})");
    const std::string out = (files.path() / "link-out.img").string();
    const ChildResult r = Run({"pack", dir.string(), "-o", out});
    EXPECT_EQ(r.exit_code, kCannotOpen) << r.err;
    EXPECT_EQ(r.err, "varnelo: " + dir.string() + "/varnelo.manifest.json:" + std::to_string(line) +
                         ": records[3].file: 'added.bin' is a symbolic link that another user (uid 65534, nobody) "
                         "owns: it is not followed (--follow-links follows it)\n");
    EXPECT_FALSE(fs::exists(out));
}
#endif

} // namespace
