// The output layer against a real race: a thread swaps a regular file and
// a link to a FIFO under the target's name (renameat2 RENAME_EXCHANGE, as
// fast as it can) while outputs are opened, written and published there.
// Whatever the moment, the FIFO never gets a byte and the name ends as a
// regular file with the whole item or as the link. Not in the default run
// (configure with -DVARNELO_RACE_STRESS=ON, or run the program itself).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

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

TEST(OutputRaceStress, ExchangedLinkToAFifoIsNeverWrittenThrough) {
    TempDir dir;
    const std::string target = dir.file("target"), other = dir.file("other"), fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    std::atomic<bool> stop{false}, pause{true}, paused{false};
    std::atomic<long> swaps{0};
    std::thread swapper([&] {
        while (!stop.load()) {
            if (pause.load()) {
                paused = true;
                continue;
            }
            paused = false;
            if (renameat2(AT_FDCWD, target.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE) == 0) ++swaps;
        }
    });
    const std::string item(4096, 'x');
    int written = 0, refused = 0;
    for (int run = 0; run < 3000; ++run) {
        // Each run starts from a regular file and a link to the FIFO (a
        // publish over the link replaces it).
        pause = true;
        while (!paused.load()) {
        }
        fs::remove(target);
        fs::remove(other);
        std::ofstream(target) << "a regular file";
        fs::create_symlink(fifo, other);
        pause = false;
        VarneloOutput *out = nullptr;
        VarneloOutputError error{};
        const uint32_t flags = VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_FOLLOW | VARNELO_OUTPUT_IN_PLACE;
        if (varnelo_output_open(target.c_str(), flags, &out, &error) != VARNELO_ARCHIVE_OK) {
            // Found the link: a link to a FIFO is refused.
            EXPECT_EQ(error.status, VARNELO_ARCHIVE_E_NOT_REGULAR) << error.reason;
            ++refused;
            continue;
        }
        VarneloOutputInfo info{};
        varnelo_output_info(out, &info);
        EXPECT_EQ(info.inplace, 0u) << "run " << run << ": written in place";
        std::fwrite(item.data(), 1, item.size(), varnelo_output_stream(out));
        EXPECT_EQ(varnelo_output_publish(out, &error), VARNELO_ARCHIVE_OK) << error.reason;
        ++written;
    }
    stop = true;
    swapper.join();
    char got[16];
    EXPECT_LE(read(reader, got, sizeof got), 0) << "the FIFO was written";
    close(reader);
    for (const std::string &name : {target, other}) {
        const fs::file_status st = fs::symlink_status(name);
        if (fs::is_symlink(st)) EXPECT_EQ(fs::read_symlink(name), fifo);
        else EXPECT_TRUE(fs::is_regular_file(st) && (ReadAll(name) == item || ReadAll(name) == "a regular file")) << name;
    }
    std::printf("%d written, %d refused, %ld exchanges\n", written, refused, swaps.load());
    EXPECT_GT(written, 0);
}

} // namespace
