// varnelo unpack stopped part-way: by an interrupt in the middle of an item
// (POSIX: a preloaded shim sends SIGINT once the item's output holds a set
// number of bytes) or by a name it cannot replace. No file is ever left
// half-written under its name, and over an earlier unpack the old manifest
// is gone before the first item is replaced, so that pack refuses the
// folder rather than mixing the two containers.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "support/builder.h"
#include "tool/child.h"
#include "tool/files.h"

namespace {

using varnelo::testing::Pattern;
using varnelo::testing::ReadAll;
namespace fs = std::filesystem;
using varnelo::testing::ChildResult;
using varnelo::testing::ChildSetup;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

constexpr int kOk = 0, kCannotWrite = 6;
constexpr const char *kManifest = "varnelo.manifest.json";
constexpr const char *kSide = "varnelo.side.bin";

std::string Text(const std::vector<uint8_t> &v) { return std::string(v.begin(), v.end()); }

std::set<std::string> Listing(const fs::path &dir) {
    std::set<std::string> names;
    for (const fs::directory_entry &e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

// Two items of the same names, a small one first and then a large one, with
// bytes that differ by `seed`: two "versions" of one container.
ContainerBuilder Version(uint32_t seed) {
    ContainerBuilder b(false);
    b.add({"FIRST", "item", Pattern(3000, seed)});
    b.add({"BIG", "item", Pattern(6u << 20, seed + 1)});
    return b;
}

class UnpackSafety : public ::testing::Test {
  protected:
    ChildResult Run(const std::vector<std::string> &args, const ChildSetup &setup = ChildSetup{}) {
        return RunChild(SiblingProgram("varnelo"), args, scratch.path().string(), setup);
    }
    std::string Make(const ContainerBuilder &b, const std::string &name) {
        const std::vector<uint8_t> bytes = b.bytes();
        const fs::path path = files.path() / name;
        std::ofstream(path, std::ios::binary) << Text(bytes);
        return path.string();
    }
    TempDir scratch, files;
};

#ifndef _WIN32
// The setup that interrupts the tool once one of its outputs in `dir` holds
// 2 MiB: in the middle of BIG.item (or of a large side file), after
// FIRST.item is whole.
ChildSetup InterruptAt2MiB(const fs::path &dir) {
    ChildSetup setup;
    // AddressSanitizer wants to be the first library; the shim comes first here.
    setup.env = {std::string("LD_PRELOAD=") + VARNELO_SIGNAL_SHIM,
                 "VARNELO_SHIM_SIGNAL_DIR=" + fs::canonical(dir).string(), "VARNELO_SHIM_SIGNAL_AT=2097152",
                 "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0:abort_on_error=1"};
    return setup;
}

// Into a new folder, interrupted in an item or in the side file: what was
// whole stays, the file being written is not there under its name (nor its
// temporary file), and neither is the manifest.
TEST_F(UnpackSafety, InterruptInAFileLeavesNoPartOfIt) {
    ContainerBuilder small(false);
    small.add({"FIRST", "item", Pattern(3000, 11)});
    std::vector<uint8_t> trailing = small.bytes();
    const std::vector<uint8_t> after = Pattern(3u << 20, 12); // what follows the items goes to the side file
    trailing.insert(trailing.end(), after.begin(), after.end());
    const fs::path with_trailing = files.path() / "trailing.img";
    std::ofstream(with_trailing, std::ios::binary) << Text(trailing);
    const struct Case {
        const char *what;
        std::string image;
        uint32_t first_seed;
    } cases[] = {
        {"in an item", Make(Version(10), "new.img"), 10},
        {"in the side file", with_trailing.string(), 11},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path dir = files.path() / (std::string("out ") + c.what);
        fs::create_directory(dir);
        const ChildResult r = Run({"unpack", c.image, "-d", dir.string()}, InterruptAt2MiB(dir));
        EXPECT_EQ(r.signal, SIGINT) << "exit " << r.exit_code << ": " << r.err;
        EXPECT_EQ(Listing(dir), std::set<std::string>{"FIRST.item"});
        EXPECT_EQ(ReadAll(dir / "FIRST.item"), Text(Pattern(3000, c.first_seed)));
    }
}

// Over an earlier unpack with --force: the old manifest went before the
// first item was replaced, the old BIG.item is as it was, and pack refuses
// the folder instead of packing new FIRST.item bytes into the old layout.
TEST_F(UnpackSafety, InterruptedForcedUnpackLeavesNoOldManifest) {
    const std::string before = Make(Version(20), "before.img");
    const std::string after = Make(Version(30), "after.img");
    const fs::path dir = files.path() / "out";
    fs::create_directory(dir);
    ChildResult r = Run({"unpack", before, "-d", dir.string()});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    r = Run({"unpack", after, "-d", dir.string(), "--force"}, InterruptAt2MiB(dir));
    EXPECT_EQ(r.signal, SIGINT) << "exit " << r.exit_code << ": " << r.err;
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"BIG.item", "FIRST.item", kSide}));
    EXPECT_EQ(ReadAll(dir / "FIRST.item"), Text(Pattern(3000, 30)));
    EXPECT_EQ(ReadAll(dir / "BIG.item"), Text(Pattern(6u << 20, 21)));
    const fs::path packed = files.path() / "packed.img";
    r = Run({"pack", dir.string(), "-o", packed.string()});
    EXPECT_NE(r.exit_code, kOk) << r.out;
    EXPECT_FALSE(fs::exists(packed));

    // Run again whole, it gives back the new container.
    r = Run({"unpack", after, "-d", dir.string(), "--force", "-q"});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    r = Run({"pack", dir.string(), "-o", packed.string()});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    EXPECT_EQ(ReadAll(packed), ReadAll(after));
}
#endif

// The same stop by a failure: a folder where --force must put BIG.item.
// The run fails on that item, FIRST.item is the new one, and no manifest
// (old or new) is there for pack to trust.
TEST_F(UnpackSafety, FailedForcedUnpackLeavesNoOldManifest) {
    const std::string before = Make(Version(40), "before.img");
    const std::string after = Make(Version(50), "after.img");
    const fs::path dir = files.path() / "out";
    fs::create_directory(dir);
    ChildResult r = Run({"unpack", before, "-d", dir.string()});
    ASSERT_EQ(r.exit_code, kOk) << r.err;
    fs::remove(dir / "BIG.item");
    fs::create_directory(dir / "BIG.item");
    r = Run({"unpack", after, "-d", dir.string(), "--force", "-q"});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_EQ(r.err.rfind("varnelo: record 1 (\"BIG\" \"item\") -> 'BIG.item': ", 0), 0u) << r.err;
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"BIG.item", "FIRST.item", kSide}));
    EXPECT_EQ(ReadAll(dir / "FIRST.item"), Text(Pattern(3000, 50)));
    EXPECT_TRUE(fs::is_directory(dir / "BIG.item"));

    // A manifest that cannot be removed (a folder of its name) stops the
    // run before any file is replaced.
    fs::remove(dir / "BIG.item");
    fs::create_directory(dir / kManifest);
    fs::create_directory(dir / kManifest / "inside");
    r = Run({"unpack", before, "-d", dir.string(), "--force", "-q"});
    EXPECT_EQ(r.exit_code, kCannotWrite);
    EXPECT_EQ(r.err, std::string("varnelo: record 0 (\"FIRST\" \"item\") -> 'FIRST.item': the earlier ") + kManifest +
                         " cannot be removed\n");
    EXPECT_EQ(Listing(dir), (std::set<std::string>{"FIRST.item", kManifest, kSide}));
    EXPECT_EQ(ReadAll(dir / "FIRST.item"), Text(Pattern(3000, 50)));
}

} // namespace
