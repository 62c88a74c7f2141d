// Paths that the tools take as UTF-8 and that run past the 260 characters of
// the old Windows limit: every command that reads a container or writes a
// file finds it there, through folders of characters outside ASCII (one of
// them outside the Basic Multilingual Plane, two UTF-16 units).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::Pattern;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

std::string Utf8(const fs::path &path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// `path` as this test opens it: on Windows in the \\?\ form, which the
// test's own file functions need past the limit on a system without long
// paths enabled; as it is elsewhere.
fs::path Native(const fs::path &path) {
#if defined(_WIN32)
    return fs::path(L"\\\\?\\" + fs::absolute(path).make_preferred().wstring());
#else
    return path;
#endif
}

std::string ReadAll(const fs::path &path) {
    std::ifstream in(Native(path), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Text(const std::vector<uint8_t> &bytes) { return std::string(bytes.begin(), bytes.end()); }

ChildResult Varnelo(const TempDir &scratch, const std::vector<std::string> &args) {
    return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
}

TEST(LongPaths, EveryCommandReadsAndWritesPastTheOldLimit) {
    TempDir scratch, files;
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", Pattern(300, 1)});
    b.add({"MEDIA", "payload", Pattern(70000, 2)});
    const std::string image = files.file("short.img");
    b.write(image);

    // Seven folders of 40 characters each, past 260 characters whatever
    // the scratch folder's own path is.
    fs::path deep = files.path();
    for (int i = 0; i < 7; ++i)
        deep /= fs::u8path("p\u00e4th-\u0394\u03b9\u03b1-\u76ee\u5f55-\U0001F600-" + std::to_string(i) +
                           "-0123456789abcdefghij");
    const std::string dir = Utf8(deep);
    size_t units = 0; // UTF-16 units: one per character, two above U+FFFF
    for (const char ch : dir) {
        const auto byte = static_cast<unsigned char>(ch);
        units += (byte & 0xC0) != 0x80 ? 1 : 0;
        units += byte >= 0xF0 ? 1 : 0;
    }
    ASSERT_GT(units, 300u);

    // extract-all makes the folders and writes the items inside them.
    ChildResult r = Varnelo(scratch, {"extract-all", image, "-d", dir});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadAll(deep / "NOTE.intro") == Text(Pattern(300, 1)));
    EXPECT_TRUE(ReadAll(deep / "MEDIA.payload") == Text(Pattern(70000, 2)));

    // unpack into a folder there, pack (the library's writer) a container
    // there from it, the same bytes, and replace it when asked.
    const std::string unpacked = Utf8(deep / "unpacked");
    r = Varnelo(scratch, {"unpack", image, "-d", unpacked});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(ReadAll(deep / "unpacked" / "MEDIA.payload") == Text(Pattern(70000, 2)));
    const std::string back = Utf8(deep / "back.img");
    for (const bool again : {false, true}) {
        std::vector<std::string> args = {"pack", unpacked, "-o", back};
        if (again) args.push_back("--force");
        r = Varnelo(scratch, args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(ReadAll(deep / "back.img") == ReadAll(image));
    }

    // The container read from there (list, extract), and extract's output
    // made there, then replaced.
    r = Varnelo(scratch, {"list", back});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("items:  2\n"), std::string::npos) << r.out;
    const std::string item = Utf8(deep / "item.bin");
    for (const char *index : {"1", "0"}) {
        r = Varnelo(scratch, {"extract", back, "--index", index, "-o", item});
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }
    EXPECT_TRUE(ReadAll(deep / "item.bin") == Text(Pattern(300, 1)));

    // No temporary file stays behind anywhere.
    for (const auto &entry : fs::recursive_directory_iterator(Native(files.path())))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << Utf8(entry.path());
}

} // namespace
