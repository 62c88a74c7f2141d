// Every input of the fuzzers' seed corpus and every input that ever made one
// crash, run again through the three fuzz drivers: the reader agrees with the
// model of its behaviour, writes nothing outside what a read may place, the
// reference host's reading agrees with the reader, the archive library opened
// from memory agrees with the reader and the tool, and none leaves an
// allocation or a file behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "driver.h"
#include "support/builder.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::TempDir;

std::vector<fs::path> Inputs(const char *folder) {
    std::vector<fs::path> files;
    for (const fs::directory_entry &e : fs::directory_iterator(fs::path(VARNELO_FUZZ_DIR) / folder))
        if (e.is_regular_file() && e.path().filename().string()[0] != '.' && e.path().extension() != ".md")
            files.push_back(e.path());
    std::sort(files.begin(), files.end());
    return files;
}

std::vector<uint8_t> Contents(const fs::path &file) {
    std::ifstream in(file, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Runs every file of `folder` from a file on disk and from memory, as the
// fuzzer does, through the reference host's own reading, as fuzz_tool does,
// and through the archive library, as fuzz_archive does; they must agree. Returns how many opened as images.
size_t ReplayFolder(const char *folder) {
    TempDir dir;
    size_t opened = 0;
    for (const fs::path &file : Inputs(folder)) {
        const std::vector<uint8_t> input = Contents(file);
        const varnelo::fuzzing::Outcome disk = varnelo::fuzzing::Drive(input.data(), input.size(), dir.file("input.img"));
        const varnelo::fuzzing::Outcome memory = varnelo::fuzzing::Drive(input.data(), input.size(), "");
        const std::string name = file.filename().string();
        EXPECT_TRUE(disk.clean) << name << ": " << disk.failure;
        EXPECT_TRUE(memory.clean) << name << " from memory: " << memory.failure;
        EXPECT_EQ(memory.opened, disk.opened) << name;
        EXPECT_EQ(memory.items, disk.items) << name;
        EXPECT_EQ(memory.reads, disk.reads) << name;
        const varnelo::fuzzing::Outcome tool = varnelo::fuzzing::DriveTool(input.data(), input.size());
        EXPECT_TRUE(tool.clean) << name << " through the tool's reading: " << tool.failure;
        EXPECT_EQ(tool.opened, disk.opened) << name;
        const varnelo::fuzzing::Outcome archive = varnelo::fuzzing::DriveArchive(input.data(), input.size());
        EXPECT_TRUE(archive.clean) << name << " through the archive library: " << archive.failure;
        EXPECT_EQ(archive.opened, disk.opened) << name;
        EXPECT_EQ(archive.items, tool.items) << name;
        if (archive.items > 0) {
            EXPECT_GT(archive.reads, 0u) << name;
        }
        opened += disk.opened ? 1 : 0;
    }
    return opened;
}

TEST(Replay, SeedCorpus) {
    ASSERT_GE(Inputs("corpus").size(), 10u);
    // The seeds are meant to get past the open, most of them.
    EXPECT_GE(ReplayFolder("corpus"), Inputs("corpus").size() / 2);
}

TEST(Replay, Regressions) {
    if (Inputs("regressions").empty()) GTEST_SKIP() << "no input has made the reader fail yet";
    ReplayFolder("regressions");
}

} // namespace
