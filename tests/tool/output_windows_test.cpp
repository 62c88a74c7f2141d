// The output layer on Windows, through the tools' calls of the archive
// library: devices and pipes that have no folder, what a name already holds,
// and the sweep of temporary files that a killed run left, which a living
// output's file (held by its share mode) survives.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "support/builder.h"
#include "tool/child.h"

namespace {

namespace fs = std::filesystem;
using varnelo::testing::TempDir;

std::string ReadAll(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteText(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

// Opens `path`, writes `text` and publishes it. Returns the first status
// that was not OK (with `*error`), or OK.
int32_t WriteOutput(const std::string &path, uint32_t flags, const std::string &text, VarneloOutputError *error) {
    VarneloOutput *out = nullptr;
    const int32_t opened = varnelo_output_open(path.c_str(), flags, &out, error);
    if (opened != VARNELO_ARCHIVE_OK) return opened;
    std::fwrite(text.data(), 1, text.size(), varnelo_output_stream(out));
    return varnelo_output_publish(out, error);
}

TEST(WindowsOutput, DevicesAndPipesAreWrittenInPlaceOnlyWhenAsked) {
    VarneloOutputError error{};
    EXPECT_EQ(WriteOutput("NUL", VARNELO_OUTPUT_REPLACE, "x", &error), VARNELO_ARCHIVE_E_NOT_REGULAR);
    EXPECT_STREQ(error.reason, "'NUL' exists and is not a regular file (a character device)");
    EXPECT_EQ(WriteOutput("NUL", VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_IN_PLACE, "x", &error), VARNELO_ARCHIVE_OK)
        << error.reason;

    // A named pipe: what goes to the output reaches its reader.
    const std::string name = "\\\\.\\pipe\\varnelo-output-" + std::to_string(GetCurrentProcessId());
    HANDLE server = CreateNamedPipeA(name.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 65536, 0,
                                     nullptr);
    ASSERT_NE(server, INVALID_HANDLE_VALUE);
    VarneloOutput *out = nullptr;
    ASSERT_EQ(varnelo_output_open(name.c_str(), VARNELO_OUTPUT_IN_PLACE, &out, &error), VARNELO_ARCHIVE_OK)
        << error.reason;
    VarneloOutputInfo info{};
    ASSERT_EQ(varnelo_output_info(out, &info), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(info.inplace, 1u);
    EXPECT_EQ(info.existed, 0u);
    std::fputs("through the pipe", varnelo_output_stream(out));
    EXPECT_EQ(varnelo_output_publish(out, &error), VARNELO_ARCHIVE_OK) << error.reason;
    char got[64] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(server, got, sizeof got - 1, &n, nullptr));
    EXPECT_EQ(std::string(got, n), "through the pipe");
    CloseHandle(server);
}

TEST(WindowsOutput, WhatTheNameHoldsDecides) {
    TempDir dir;
    const std::string file = dir.file("target.bin");
    VarneloOutputError error{};
    EXPECT_EQ(WriteOutput(file, 0, "first", &error), VARNELO_ARCHIVE_OK) << error.reason;
    EXPECT_EQ(ReadAll(file), "first");
    EXPECT_EQ(WriteOutput(file, 0, "second", &error), VARNELO_ARCHIVE_E_EXISTS);
    EXPECT_STREQ(error.reason, "File exists");
    EXPECT_EQ(WriteOutput(file, VARNELO_OUTPUT_REPLACE, "second", &error), VARNELO_ARCHIVE_OK) << error.reason;
    EXPECT_EQ(ReadAll(file), "second");

    const struct {
        std::string path;
        int32_t status;
        const char *reason;
    } refused[] = {
        {dir.path().string(), VARNELO_ARCHIVE_E_NOT_REGULAR, "Is a directory"},
        {dir.file("missing\\x.bin"), VARNELO_ARCHIVE_E_CANNOT_OPEN, "No such file or directory"},
        {file + "\\below", VARNELO_ARCHIVE_E_CANNOT_OPEN, "Not a directory"},
    };
    for (const auto &c : refused) {
        EXPECT_EQ(WriteOutput(c.path, VARNELO_OUTPUT_REPLACE, "x", &error), c.status) << c.path;
        EXPECT_STREQ(error.reason, c.reason) << c.path;
    }

    // In a folder: EXCLUSIVE makes the name itself and never takes one
    // that is there.
    VarneloOutputDir *folder = nullptr;
    ASSERT_EQ(varnelo_output_dir_open(dir.path().string().c_str(), 0, &folder, &error), VARNELO_ARCHIVE_OK)
        << error.reason;
    VarneloOutput *out = nullptr;
    EXPECT_EQ(varnelo_output_open_in(folder, "target.bin", VARNELO_OUTPUT_EXCLUSIVE, &out, &error),
              VARNELO_ARCHIVE_E_EXISTS);
    ASSERT_EQ(varnelo_output_open_in(folder, "new.bin", VARNELO_OUTPUT_EXCLUSIVE, &out, &error), VARNELO_ARCHIVE_OK)
        << error.reason;
    std::fputs("made", varnelo_output_stream(out));
    EXPECT_EQ(varnelo_output_publish(out, &error), VARNELO_ARCHIVE_OK) << error.reason;
    EXPECT_EQ(ReadAll(dir.file("new.bin")), "made");
    uint32_t kind = 99;
    EXPECT_EQ(varnelo_output_dir_entry(folder, "new.bin", &kind, &error), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(kind, VARNELO_ENTRY_FILE);
    EXPECT_EQ(varnelo_output_dir_entry(folder, "none", &kind, &error), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(kind, VARNELO_ENTRY_NONE);
    varnelo_output_dir_close(folder);

    std::vector<std::string> names;
    for (const auto &entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names.size(), 2u); // target.bin, new.bin: no temporary file left
}

std::vector<std::string> g_announced;

TEST(WindowsOutput, SweepRemovesOnlyTemporaryFilesThatNoOneHolds) {
    TempDir dir;
    const std::string target = dir.file("item.bin");
    const std::string stale = dir.file(".item.bin.4242-beef.tmp");
    const std::string other = dir.file(".other.bin.4242-beef.tmp");
    const std::string unlike = dir.file(".item.bin.tmp");
    for (const std::string &path : {stale, other, unlike}) WriteText(path, "left behind");

    // A living output's temporary file, held while it is written.
    g_announced.clear();
    varnelo_output_watch_temp([](void *, const char *temp) { g_announced.push_back(temp != nullptr ? temp : ""); },
                              nullptr);
    VarneloOutput *out = nullptr;
    VarneloOutputError error{};
    ASSERT_EQ(varnelo_output_open(target.c_str(), 0, &out, &error), VARNELO_ARCHIVE_OK) << error.reason;
    ASSERT_EQ(g_announced.size(), 1u);
    const std::string living = g_announced[0];
    EXPECT_EQ(living.rfind(dir.file(".item.bin."), 0), 0u) << living;

    std::vector<std::string> swept;
    varnelo_output_sweep(
        target.c_str(), [](void *context, const char *path) { static_cast<std::vector<std::string> *>(context)->push_back(path); },
        &swept);
    EXPECT_EQ(swept, std::vector<std::string>{stale});
    EXPECT_FALSE(fs::exists(stale));
    EXPECT_TRUE(fs::exists(living));
    EXPECT_TRUE(fs::exists(other));  // another name's
    EXPECT_TRUE(fs::exists(unlike)); // not the layer's pattern

    std::fputs("done", varnelo_output_stream(out));
    EXPECT_EQ(varnelo_output_publish(out, &error), VARNELO_ARCHIVE_OK) << error.reason;
    varnelo_output_watch_temp(nullptr, nullptr);
    EXPECT_EQ(g_announced, (std::vector<std::string>{living, ""}));
    EXPECT_FALSE(fs::exists(living));
    EXPECT_EQ(ReadAll(target), "done");

    // The folder's sweep takes every name's.
    VarneloOutputDir *folder = nullptr;
    ASSERT_EQ(varnelo_output_dir_open(dir.path().string().c_str(), 0, &folder, &error), VARNELO_ARCHIVE_OK);
    swept.clear();
    varnelo_output_dir_sweep(
        folder, [](void *context, const char *path) { static_cast<std::vector<std::string> *>(context)->push_back(path); },
        &swept);
    varnelo_output_dir_close(folder);
    EXPECT_EQ(swept, std::vector<std::string>{other});
    EXPECT_TRUE(fs::exists(unlike));
}

// The tool's side: extract-all into a folder removes what a killed run left
// there, and says so, but not a file that a living run holds.
TEST(WindowsOutput, ExtractAllRemovesWhatAKilledRunLeft) {
    TempDir scratch, out;
    varnelo::testing::ContainerBuilder b(false);
    b.add({"NOTE", "intro", std::vector<uint8_t>(100, 7)});
    const std::string image = scratch.file("one.img");
    b.write(image);
    const std::string stale = ".NOTE.intro.4242-1a2b.tmp", held = ".SET.main.4243-00ff.tmp";
    for (const std::string &name : {stale, held}) WriteText(out.file(name), "left");
    // Held as the layer holds its own: written, not shared for writing.
    HANDLE lock = CreateFileA(out.file(held).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(lock, INVALID_HANDLE_VALUE);
    const varnelo::testing::ChildResult r = varnelo::testing::RunChild(
        varnelo::testing::SiblingProgram("varnelo"), {"extract-all", image, "-d", out.path().string(), "-q"},
        scratch.path().string());
    CloseHandle(lock);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "varnelo: removed '" + out.file(stale) + "': a temporary file that an earlier run left behind\n");
    EXPECT_FALSE(fs::exists(out.file(stale)));
    EXPECT_TRUE(fs::exists(out.file(held)));
    EXPECT_EQ(ReadAll(out.file("NOTE.intro")), std::string(100, 7));
}

// The folder of an open output is held: it cannot be renamed (and another
// put in its place) until the output is published, which then lands in it.
// What the probe swaps in after the look at the target is decided on the
// handle opened there.
TEST(WindowsOutput, TheFolderIsHeldAndTheTargetJudgedByItsHandle) {
    TempDir dir;
    const std::string folder = dir.file("held");
    const std::string moved = dir.file("moved");
    ASSERT_TRUE(CreateDirectoryA(folder.c_str(), nullptr));
    VarneloOutput *out = nullptr;
    VarneloOutputError error{};
    ASSERT_EQ(varnelo_output_open((folder + "\\x.bin").c_str(), 0, &out, &error), VARNELO_ARCHIVE_OK)
        << error.reason;
    EXPECT_FALSE(MoveFileA(folder.c_str(), moved.c_str()));
    std::fputs("in place", varnelo_output_stream(out));
    EXPECT_EQ(varnelo_output_publish(out, &error), VARNELO_ARCHIVE_OK) << error.reason;
    EXPECT_EQ(ReadAll(folder + "\\x.bin"), "in place");
    EXPECT_TRUE(MoveFileA(folder.c_str(), moved.c_str())); // let go of once published

    // A folder put where the target was checked: refused, nothing in it.
    const std::string target = dir.file("target.bin");
    WriteText(target, "old");
    struct Swap {
        std::string path;
        bool done = false;
    } swap{target};
    varnelo_output_set_probe(
        [](void *context, const char *step, const char *path) {
            auto *s = static_cast<Swap *>(context);
            if (s->done || std::string(step) != "checked" || s->path != path) return;
            s->done = DeleteFileA(path) && CreateDirectoryA(path, nullptr);
        },
        &swap);
    EXPECT_EQ(WriteOutput(target, VARNELO_OUTPUT_REPLACE, "new", &error), VARNELO_ARCHIVE_E_NOT_REGULAR);
    varnelo_output_set_probe(nullptr, nullptr);
    EXPECT_TRUE(swap.done);
    EXPECT_STREQ(error.reason, "Is a directory");
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_TRUE(fs::is_empty(target));
}

} // namespace
