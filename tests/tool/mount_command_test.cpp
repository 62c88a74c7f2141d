// varnelo mount and umount as the tool takes them: their command lines, and
// on Windows, where there is no FUSE, the refusal that names what a mount
// there would stand on. The mounts themselves are tested in tests/mount.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"

namespace {

using varnelo::testing::ChildResult;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kUsage = 2;

ChildResult Tool(const TempDir &scratch, const std::vector<std::string> &args) {
    return RunChild(SiblingProgram("varnelo"), args, scratch.path().string());
}

// Command lines that do not fit mount or umount are usage errors, told
// before anything is looked at.
TEST(MountCommand, UsageErrors) {
    TempDir scratch;
    const std::vector<std::vector<std::string>> lines = {
        {"mount"},
        {"mount", "a.img"},
        {"mount", "a.img", "dir", "more"},
        {"mount", "a.img", "dir", "--json"},
        {"mount", "a.img", "dir", "-d", "x"},
        {"--plugin", "x", "mount", "a.img", "dir"},
        {"mount", "a.img", "dir", "-f", "-f"},
        {"umount"},
        {"umount", "dir", "-o", "ro"},
        {"list", "a.img", "-f"},
    };
    for (const auto &args : lines) {
        const ChildResult r = Tool(scratch, args);
        EXPECT_EQ(r.exit_code, kUsage) << args.back() << ": " << r.err;
        const std::string command = args[0] == "--plugin" ? args[2] : args[0];
        EXPECT_NE(r.err.find("Try 'varnelo help " + command + "'."), std::string::npos) << r.err;
    }
}

#if defined(_WIN32)
// Windows has no FUSE: both commands say so, name what a mount would stand
// on, and end with exit code 2.
TEST(MountCommand, NotAvailableOnWindows) {
    TempDir scratch;
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"mount", "a.img", "dir"}, std::vector<std::string>{"mount", "a.img", "dir", "-f"},
          std::vector<std::string>{"umount", "dir"}}) {
        const ChildResult r = Tool(scratch, args);
        EXPECT_EQ(r.exit_code, kUsage) << r.err;
        EXPECT_EQ(r.err, "varnelo: " + args[0] +
                             " is not available on Windows: a mount there would stand on WinFsp or the Projected "
                             "File System (ProjFS); use extract-all\n");
        EXPECT_EQ(r.out, "");
    }
}
#endif

} // namespace
