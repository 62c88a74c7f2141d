// A container is never written to a terminal unless --force says so (as
// gzip wants -f): pack, replace, create, add, remove and rename with -o -
// on a pseudo-terminal, which script(1) gives them. extract keeps its own rule: an item may be text, so
// -o - writes it anyway.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr const char *kScript = "/usr/bin/script";

// Runs varnelo with `args` (no quoting needed) with its standard output and
// error on a pseudo-terminal. Returns what the terminal showed, as `out`.
ChildResult OnTerminal(const std::vector<std::string> &args, const TempDir &scratch) {
    std::string command = SiblingProgram("varnelo");
    for (const std::string &a : args) command += " " + a;
    return RunChild(kScript, {"-qec", command, "/dev/null"}, scratch.path().string());
}

TEST(TerminalOutput, NoContainerOnATerminalWithoutForce) {
    ASSERT_TRUE(fs::exists(kScript)) << "script (util-linux) is needed";
    TempDir scratch, files;
    ContainerBuilder b(false);
    b.add({"TEXT", "one", std::vector<uint8_t>{'h', 'e', 'l', 'l', 'o'}});
    b.add({"TEXT", "two", std::vector<uint8_t>{'t', 'w', 'o'}});
    const std::string image = (files.path() / "t.img").string();
    b.write(image);
    const std::string dir = (files.path() / "unpacked").string();
    ASSERT_EQ(RunChild(SiblingProgram("varnelo"), {"unpack", image, "-d", dir, "-q"}, scratch.path().string()).exit_code,
              0);
    const std::string refusal = "varnelo: a container is not written to a terminal: use -o FILE, or --force\r\n";
    const std::vector<std::vector<std::string>> writers = {
        {"pack", dir, "-o", "-"},
        {"replace", image, "--index", "0", image, "-o", "-"},
        {"pack", dir, "-o", "/dev/stdout"},
        {"create", "-o", "-", "TEXT", "new", image},
        {"create", "-o", "/dev/stdout", "TEXT", "new", image},
        {"add", image, "TEXT", "new", image, "-o", "-"},
        {"remove", image, "--index", "0", "-o", "-"},
        {"rename", image, "TEXT", "one", "TEXT", "new", "-o", "-"},
    };
    for (const std::vector<std::string> &w : writers) {
        ChildResult r = OnTerminal(w, scratch);
        EXPECT_EQ(r.exit_code, 6) << w[0] << " " << w.back();
        EXPECT_EQ(r.out, refusal) << w[0] << " " << w.back();
        std::vector<std::string> forced = w;
        forced.push_back("--force");
        r = OnTerminal(forced, scratch);
        EXPECT_EQ(r.exit_code, 0) << w[0] << " " << w.back() << ": " << r.out;
        EXPECT_GT(r.out.size(), 1024u) << w[0]; // the header and the table at least
    }
    ChildResult r = OnTerminal({"extract", image, "TEXT.one"}, scratch);
    EXPECT_EQ(r.exit_code, 6);
    EXPECT_NE(r.out.find("item data is not written to a terminal"), std::string::npos) << r.out;
    r = OnTerminal({"extract", image, "TEXT.one", "-o", "-"}, scratch);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, "hello");
}

} // namespace
