// The archive library's POSIX read when preadv() delivers less than asked:
// this program is linked with -Wl,--wrap=preadv, so every preadv() of
// platform/archive_posix.cpp (built into it) comes here first. While armed,
// each call delivers at most a piece of the bytes asked for; the call after
// the first delivery can be made to fail with EINTR (then retried) or with
// EIO (a hard error). Disarmed, calls go straight through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <sys/uio.h>

#include "platform/archive_file.h"
#include "support/builder.h"

namespace {

struct Split {
    size_t piece = 0;        // 0: disarmed
    int fail_second = 0;     // errno for the call after the first delivery; 0 none
    bool delivered_once = false;
    std::vector<ssize_t> results;
};

Split g_split;

} // namespace

extern "C" ssize_t __real_preadv(int fd, const struct iovec *iov, int count, off_t offset);

extern "C" ssize_t __wrap_preadv(int fd, const struct iovec *iov, int count, off_t offset) {
    if (g_split.piece == 0) return __real_preadv(fd, iov, count, offset);
    ssize_t result;
    if (g_split.delivered_once && g_split.fail_second != 0) {
        errno = g_split.fail_second;
        if (g_split.fail_second == EINTR) g_split.fail_second = 0; // once
        result = -1;
    } else {
        // At most `piece` bytes, over as many of the segments as they reach.
        struct iovec cut[3];
        int n = 0;
        size_t left = g_split.piece;
        for (int i = 0; i < count && n < 3 && left > 0; ++i) {
            cut[n] = iov[i];
            cut[n].iov_len = std::min(cut[n].iov_len, left);
            left -= cut[n].iov_len;
            ++n;
        }
        result = __real_preadv(fd, cut, n, offset);
        if (result > 0) g_split.delivered_once = true;
    }
    const int saved = errno; // the vector's allocation must not change it
    g_split.results.push_back(result);
    errno = saved;
    return result;
}

namespace {

using namespace varnelo::platform;
using varnelo::testing::TempDir;

constexpr size_t kFileBytes = 1000;

class Armed {
public:
    Armed(size_t piece, int fail_second) { g_split = Split{piece, fail_second, false, {}}; }
    ~Armed() { g_split.piece = 0; }
};

class PreadvSplit : public ::testing::Test {
protected:
    void SetUp() override {
        path = dir.file("bytes.bin");
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < kFileBytes; ++i) out.put(static_cast<char>(i * 7 + 3));
        out.close();
        uint64_t size = 0;
        int32_t error = 0;
        ASSERT_EQ(OpenArchiveFile(path.c_str(), &file, &size, &error), ArchiveOpen::kOk);
        ASSERT_EQ(size, kFileBytes);
    }
    void TearDown() override { CloseArchiveFile(file); }

    static uint8_t At(uint64_t i) { return static_cast<uint8_t>(i * 7 + 3); }

    TempDir dir;
    std::string path;
    ArchiveFile file = kNoArchiveFile;
};

// Three segments filled in pieces of 7 bytes, with or without one
// interruption, and a read that crosses the end of the file: every byte in
// its place, the count that of the bytes the file holds there.
TEST_F(PreadvSplit, PiecesAndInterruptionsFillEverySegment) {
    struct Case {
        const char *name;
        uint64_t position;
        size_t head, middle, tail; // segment lengths
        int fail_second;
        uint64_t delivered;
    } cases[] = {
        {"pieces", 5, 16, 100, 16, 0, 132},
        {"pieces, interrupted once", 5, 16, 100, 16, EINTR, 132},
        {"middle only", 32, 0, 64, 0, EINTR, 64},
        {"across the end of the file", 900, 16, 80, 16, 0, 100},
        {"at the end of the file", 1000, 16, 16, 0, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> head(c.head, 0xEE), middle(c.middle, 0xEE), tail(c.tail, 0xEE);
        const ArchiveSegment segments[] = {{head.data(), head.size()}, {middle.data(), middle.size()},
                                           {tail.data(), tail.size()}};
        uint64_t delivered = 99;
        int32_t error = -1;
        bool ok;
        {
            Armed armed(7, c.fail_second);
            ok = ReadArchiveFile(file, c.position, segments, 3, &delivered, &error);
        }
        EXPECT_TRUE(ok);
        EXPECT_EQ(error, 0);
        EXPECT_EQ(delivered, c.delivered);
        std::vector<uint8_t> all = head;
        all.insert(all.end(), middle.begin(), middle.end());
        all.insert(all.end(), tail.begin(), tail.end());
        for (uint64_t i = 0; i < c.delivered; ++i) ASSERT_EQ(all[i], At(c.position + i)) << i;
        if (c.fail_second == EINTR) {
            EXPECT_NE(std::find(g_split.results.begin(), g_split.results.end(), -1), g_split.results.end())
                << "no interruption happened";
        }
        if (c.delivered > 7) {
            EXPECT_GT(g_split.results.size(), c.delivered / 7) << "not in pieces";
        }
    }
}

// A hard error after part of the bytes arrived: false, the system's code,
// and the bytes that did arrive counted.
TEST_F(PreadvSplit, HardErrorAfterAPartialDeliveryCountsWhatArrived) {
    std::vector<uint8_t> head(16), middle(64);
    const ArchiveSegment segments[] = {{head.data(), head.size()}, {middle.data(), middle.size()}};
    uint64_t delivered = 0;
    int32_t error = 0;
    bool ok;
    {
        Armed armed(20, EIO);
        ok = ReadArchiveFile(file, 3, segments, 2, &delivered, &error);
    }
    EXPECT_FALSE(ok);
    EXPECT_EQ(error, EIO);
    EXPECT_EQ(delivered, 20u);
    for (uint64_t i = 0; i < 16; ++i) EXPECT_EQ(head[i], At(3 + i));
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(middle[i], At(19 + i));
}

// A position that off_t cannot hold is refused before any call.
TEST_F(PreadvSplit, PositionPastOffTIsRefused) {
    uint8_t byte = 0;
    const ArchiveSegment segment = {&byte, 1};
    uint64_t delivered = 5;
    int32_t error = 0;
    EXPECT_FALSE(ReadArchiveFile(file, uint64_t{1} << 63, &segment, 1, &delivered, &error));
    EXPECT_EQ(error, EOVERFLOW);
    EXPECT_EQ(delivered, 0u);
}

} // namespace
