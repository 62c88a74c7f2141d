// The POSIX backend's read loop when pread() delivers less than asked: this
// program is linked with -Wl,--wrap=pread, so every pread() of the backend
// comes here first. While armed, each call delivers at most a piece of the
// bytes asked for, and the call after the first delivery fails once with a
// chosen error (-1, EINTR unless the test says otherwise); every call is
// recorded. Disarmed, calls go straight through.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "platform/platform.h"
#include "support/builder.h"

namespace {

struct PreadCall {
    const char *buffer;
    size_t count;
    off_t offset;
    ssize_t result;
};

struct PreadSplit {
    size_t piece = 0;   // 0: disarmed
    int error = EINTR;  // errno of the call after the first delivery
    bool interrupt_next = false;
    bool delivered_once = false;
    std::vector<PreadCall> calls;
};

PreadSplit g_split;

} // namespace

extern "C" ssize_t __real_pread(int fd, void *buffer, size_t count, off_t offset);

extern "C" ssize_t __wrap_pread(int fd, void *buffer, size_t count, off_t offset) {
    if (g_split.piece == 0) return __real_pread(fd, buffer, count, offset);
    ssize_t result;
    if (g_split.interrupt_next) {
        g_split.interrupt_next = false;
        errno = g_split.error;
        result = -1;
    } else {
        result = __real_pread(fd, buffer, std::min(count, g_split.piece), offset);
        if (result > 0 && !g_split.delivered_once) {
            g_split.delivered_once = true;
            g_split.interrupt_next = true;
        }
    }
    g_split.calls.push_back({static_cast<const char *>(buffer), count, offset, result});
    return result;
}

namespace {

namespace native = varnelo::platform::native;
using varnelo::platform::FileHandle;
using varnelo::testing::TempDir;

constexpr size_t kFileBytes = 1000;

// Arms the wrapper for one read, and disarms it however the test leaves.
class Pieces {
public:
    Pieces(size_t piece, int error) { g_split = PreadSplit{piece, error, false, false, {}}; }
    ~Pieces() { g_split.piece = 0; }
};

// A read that pread() delivers in pieces, with an interruption after the
// first, arrives whole and byte-exact (up to the end of the file, where the
// read crosses it), and each call asks at the position and into the buffer
// just past what the calls before it delivered, for the rest of the length.
// A hard error (EIO) after the first piece ends the read there: it fails,
// and what arrived before the error is counted as delivered.
TEST(NativePread, ReadArrivingInPiecesIsWholeAndInOrder) {
    // Bytes that do not repeat with any short period, so that a piece read
    // from or stored at a wrong place shows.
    std::vector<uint8_t> content(kFileBytes);
    uint32_t state = 0x2545F491u;
    for (uint8_t &b : content) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        b = static_cast<uint8_t>(state >> 24);
    }
    TempDir dir;
    const std::string path = dir.file("pieces.bin");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(content.data()), kFileBytes);
    FileHandle f = native::OpenReadOnly(path.c_str());
    ASSERT_NE(f, nullptr);

    struct Case {
        const char *name;
        uint64_t position;
        uint32_t length;
        size_t piece;
        uint32_t delivered;
        int error = EINTR; // after the first piece
        bool ok = true;
    };
    const Case cases[] = {
        {"pieces of 64 inside the file", 100, 600, 64, 600},
        {"pieces that do not divide the length", 3, 500, 37, 500},
        {"a byte at a time up to the last byte", 990, 10, 1, 10},
        {"across the end: up to the end", 900, 300, 64, 100},
        {"across the end, which falls where a piece ends", 872, 256, 64, 128},
        {"one short piece, the interruption, then the end", 950, 100, 64, 50},
        {"less than one piece", 0, 20, 64, 20},
        {"at the end: nothing", kFileBytes, 8, 64, 0},
        {"a piece, then EIO: the piece counts, the read fails", 100, 600, 64, 64, EIO, false},
        {"a byte, then EIO", 990, 10, 1, 1, EIO, false},
        {"a piece that does not divide the length, then EIO", 3, 500, 37, 37, EIO, false},
        {"all but the end, then EIO at the end of the file", 872, 256, 128, 128, EIO, false},
        {"less than one piece: whole before any error", 0, 20, 64, 20, EIO, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> buffer(c.length + 8, 0xA5);
        uint32_t got = 12345;
        bool ok;
        std::vector<PreadCall> calls;
        {
            Pieces pieces(c.piece, c.error);
            ok = native::Read(f, c.position, buffer.data(), c.length, &got);
            calls = g_split.calls;
        }
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(got, c.delivered);
        for (uint32_t i = 0; i < std::min(got, c.delivered); ++i) {
            ASSERT_EQ(buffer[i], content[c.position + i]) << "byte " << i;
        }
        for (size_t i = c.delivered; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xA5) << "byte " << i << " past what arrived was written";
        }

        ASSERT_FALSE(calls.empty()) << "pread was not reached through the wrapper";
        EXPECT_EQ(calls[0].offset, static_cast<off_t>(c.position));
        EXPECT_EQ(calls[0].buffer, reinterpret_cast<const char *>(buffer.data()));
        EXPECT_EQ(calls[0].count, c.length);
        uint64_t sum = 0;
        bool failed = false;
        for (size_t i = 0; i < calls.size(); ++i) {
            if (i > 0) {
                const PreadCall &prev = calls[i - 1];
                const size_t moved = prev.result > 0 ? static_cast<size_t>(prev.result) : 0;
                EXPECT_EQ(calls[i].offset, prev.offset + static_cast<off_t>(moved)) << "call " << i;
                EXPECT_EQ(calls[i].buffer, prev.buffer + moved) << "call " << i;
                EXPECT_EQ(calls[i].count, prev.count - moved) << "call " << i;
            }
            if (calls[i].result > 0) sum += static_cast<uint64_t>(calls[i].result);
            if (calls[i].result < 0) failed = true;
            if (calls[i].result == 0) {
                EXPECT_EQ(i, calls.size() - 1) << "a read after the end of the file";
            }
        }
        EXPECT_EQ(sum, c.delivered);
        if (c.ok) {
            // The loop stops at the length or at the end of the file, no
            // sooner.
            EXPECT_TRUE(calls.back().result == 0 || sum == c.length);
            if (calls.size() > 1) {
                EXPECT_TRUE(failed) << "more than one call, but none was interrupted";
            }
        } else {
            // A hard error ends the loop: it is the last call.
            EXPECT_EQ(calls.size(), 2u);
            EXPECT_LT(calls.back().result, 0);
        }
    }
    EXPECT_TRUE(native::CloseFile(f));
}

} // namespace
