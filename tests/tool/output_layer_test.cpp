// The output layer's calls (varnelo_output_*) in this process, with the
// layer's probe as the seam between a look at an entry and the act on it:
// what the probe swaps in there is caught, never followed (POSIX).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "support/builder.h"

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::TempDir;

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs `act` once, at the first probe of `step` for `path`, while it is set.
class Seam {
public:
    Seam(std::string step, std::string path, std::function<void()> act)
        : step_(std::move(step)), path_(std::move(path)), act_(std::move(act)) {
        varnelo_output_set_probe(&Seam::Probe, this);
    }
    ~Seam() { varnelo_output_set_probe(nullptr, nullptr); }
    bool fired() const { return fired_; }

private:
    static void Probe(void *context, const char *step, const char *path) {
        auto *self = static_cast<Seam *>(context);
        if (self->fired_ || self->step_ != step || self->path_ != path) return;
        self->fired_ = true;
        self->act_();
    }
    std::string step_, path_;
    std::function<void()> act_;
    bool fired_ = false;
};

// Writes `text` through an output for `path` with `flags`. Returns the
// status of the open or of the publish.
int32_t WriteThrough(const std::string &path, uint32_t flags, const std::string &text, VarneloOutputError *error) {
    VarneloOutput *out = nullptr;
    const int32_t opened = varnelo_output_open(path.c_str(), flags, &out, error);
    if (opened != VARNELO_ARCHIVE_OK) return opened;
    std::FILE *stream = varnelo_output_stream(out);
    if (std::fwrite(text.data(), 1, text.size(), stream) != text.size()) {
        varnelo_output_discard(out);
        return VARNELO_ARCHIVE_E_WRITE;
    }
    return varnelo_output_publish(out, error);
}

constexpr uint32_t kExtractFlags = VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_FOLLOW | VARNELO_OUTPUT_IN_PLACE;

// A regular file swapped for a link to a FIFO between the look and the
// open: the item goes to a new file under the name, the FIFO gets nothing.
// (With the name opened again after the look, the FIFO was written.)
TEST(OutputLayer, ALinkSwappedInAfterTheLookIsNotWrittenThrough) {
    TempDir dir;
    const std::string target = dir.file("target"), fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::ofstream(target) << "old";
    Seam seam("checked", target, [&] {
        fs::remove(target);
        fs::create_symlink(fifo, target);
    });
    VarneloOutputError error{};
    EXPECT_EQ(WriteThrough(target, kExtractFlags, "the item", &error), VARNELO_ARCHIVE_OK) << error.reason;
    EXPECT_TRUE(seam.fired());
    char got[16];
    EXPECT_LE(read(reader, got, sizeof got), 0) << "the FIFO was written";
    close(reader);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
    EXPECT_EQ(ReadAll(target), "the item");
}

// A FIFO named directly, swapped for a regular file between the look and
// the open: the regular file is not written in place (it would keep its
// old bytes past the new ones) but replaced whole.
TEST(OutputLayer, ARegularFileSwappedInForAFifoIsReplacedWhole) {
    TempDir dir;
    const std::string target = dir.file("target");
    ASSERT_EQ(mkfifo(target.c_str(), 0600), 0);
    Seam seam("checked", target, [&] {
        fs::remove(target);
        std::ofstream(target) << "old bytes, longer than the new";
    });
    VarneloOutputError error{};
    EXPECT_EQ(WriteThrough(target, kExtractFlags, "new", &error), VARNELO_ARCHIVE_OK) << error.reason;
    EXPECT_TRUE(seam.fired());
    EXPECT_EQ(ReadAll(target), "new");
}

// A folder of the path swapped for another user's link in a sticky,
// world-writable folder between the look and the step into it: refused as
// such a link is, nothing reaches its target.
TEST(OutputLayer, AFolderSwappedForAnotherUsersLinkIsNotEntered) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to give a link to another user";
    TempDir dir;
    const std::string shared = dir.file("shared"), victim = dir.file("victim");
    fs::create_directory(shared);
    fs::create_directory(victim);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    const std::string middle = shared + "/middle";
    fs::create_directory(middle);
    Seam seam("folder", middle, [&] {
        fs::rename(middle, shared + "/moved");
        fs::create_symlink(victim, middle);
        ASSERT_EQ(lchown(middle.c_str(), 65534, 0), 0);
    });
    VarneloOutputError error{};
    EXPECT_EQ(WriteThrough(middle + "/target", kExtractFlags, "the item", &error), VARNELO_ARCHIVE_E_CANNOT_OPEN);
    EXPECT_TRUE(seam.fired());
    EXPECT_EQ(std::string(error.reason), "'" + middle +
                                             "' is a symbolic link that another user (uid 65534) owns in a sticky, "
                                             "world-writable folder, where anyone can plant one: it is not followed");
    EXPECT_TRUE(fs::is_empty(victim));
    EXPECT_TRUE(fs::is_empty(shared + "/moved"));
}

// Without REPLACE, a name taken between the open and the publish is kept:
// EXISTS with the system's text, the other file untouched, no temporary
// file left.
TEST(OutputLayer, ANameTakenBeforeThePublishIsKept) {
    TempDir dir;
    const std::string target = dir.file("target");
    VarneloOutput *out = nullptr;
    VarneloOutputError error{};
    ASSERT_EQ(varnelo_output_open(target.c_str(), 0, &out, &error), VARNELO_ARCHIVE_OK) << error.reason;
    std::fputs("mine", varnelo_output_stream(out));
    std::ofstream(target) << "theirs";
    EXPECT_EQ(varnelo_output_publish(out, &error), VARNELO_ARCHIVE_E_EXISTS);
    EXPECT_EQ(std::string(error.reason), "File exists");
    EXPECT_EQ(ReadAll(target), "theirs");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The standard stream names, by their text alone.
TEST(OutputLayer, StandardStreamNames) {
    const struct {
        const char *path;
        int32_t fd;
    } cases[] = {
        {"/dev/stdout", 1}, {"/dev/stderr", 2}, {"/dev/fd/0", 0}, {"/dev/fd/17", 17}, {"/proc/self/fd/5", 5},
        {"/dev/stdin", -1}, {"/dev/fd/", -1},   {"/dev/fd/1x", -1}, {"/dev/fd/99999999999", -1},
        {"dev/stdout", -1}, {"/proc/1/fd/1", -1}, {"-", -1},
        // The same names spelled with doubled slashes or "." parts, which the
        // system resolves alike (and whose link a walk would replace).
        {"//dev/stdout", 1}, {"/dev//stderr", 2}, {"/dev/./stdout", 1}, {"/proc/self//fd/./3", 3},
        {"/dev/fd//4", 4}, {"/dev/stdout/", -1}, {"/dev/stdout/.", -1}, {"/dev/../dev/stdout", -1}, {"/dev/.stdout", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(varnelo_output_standard_stream(c.path), c.fd) << c.path;
}

// The descriptor an output would be written to: the names above, and a link
// in the final part to a descriptor's name however the path is spelt; a
// link to anything else is no stream. Private links, never the system's.
TEST(OutputLayer, LinksToDescriptorNamesAreStreams) {
    TempDir dir;
    const std::string base = dir.path().string();
    fs::create_symlink("/proc/self/fd/1", base + "/proc1");
    fs::create_symlink("/dev/fd/7", base + "/fd7");
    fs::create_symlink("/dev/fd/7x", base + "/fd7x");
    fs::create_symlink("/proc/1/fd/1", base + "/other");
    fs::create_symlink(base + "/fd7", base + "/chain");
    std::ofstream(base + "/plain") << "x";
    fs::create_symlink(base + "/plain", base + "/file");
    const struct {
        std::string path;
        int32_t fd;
    } cases[] = {
        {"/dev/fd/3", 3},
        {base + "/proc1", 1},
        {base + "/../" + dir.path().filename().string() + "/fd7", 7},
        {base + "/fd7x", -1},
        {base + "/other", -1},
        {base + "/chain", -1}, // its own target is no descriptor's name
        {base + "/file", -1},
        {base + "/plain", -1},
        {base + "/none", -1},
    };
    for (const auto &c : cases) EXPECT_EQ(varnelo_output_stream_of(c.path.c_str()), c.fd) << c.path;
}

} // namespace
