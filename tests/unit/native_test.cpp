// Each backend's own mapping of what the system answers, below the test
// build's counting layer: the native functions are called directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "support/builder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace native = varnelo::platform::native;
using varnelo::platform::FileHandle;
using varnelo::testing::TempDir;

std::string HundredBytes(const TempDir &dir) {
    const std::string path = dir.file("hundred.bin");
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 100; ++i) out.put(static_cast<char>(i));
    return path;
}

// A page that the process may read but not write, so that the system fails
// a read into it.
class ReadOnlyPage {
public:
    ReadOnlyPage() {
#if defined(_WIN32)
        page_ = VirtualAlloc(nullptr, kSize, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY);
#else
        page_ = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (page_ == MAP_FAILED) page_ = nullptr;
#endif
    }
    ~ReadOnlyPage() {
#if defined(_WIN32)
        if (page_ != nullptr) VirtualFree(page_, 0, MEM_RELEASE);
#else
        if (page_ != nullptr) munmap(page_, kSize);
#endif
    }
    void *get() const { return page_; }
    static constexpr size_t kSize = 4096;

private:
    void *page_ = nullptr;
};

// `length` bytes at `position`, short only at the end of the file, and no
// position carried from one read to the next.
TEST(Native, ReadAtAPositionSizeAndCloseOfAFile) {
    TempDir dir;
    FileHandle f = native::OpenReadOnly(HundredBytes(dir).c_str());
    ASSERT_NE(f, nullptr);
    struct Case {
        const char *name;
        uint64_t position;
        uint32_t length;
        uint32_t delivered;
    };
    const Case cases[] = {
        {"the first 64 bytes", 0, 64, 64},
        {"the same again", 0, 64, 64},
        {"from the middle", 50, 20, 20},
        {"back before the last one", 10, 30, 30},
        {"across the end: up to the end", 64, 64, 36},
        {"at the end: nothing, and no failure", 100, 5, 0},
        {"past the end is no error", uint64_t{1} << 33, 4, 0},
        {"nothing asked", 30, 0, 0},
    };
    for (const Case &c : cases) {
        std::vector<uint8_t> buffer(c.length + 8, 0xA5);
        uint32_t got = 12345;
        EXPECT_TRUE(native::Read(f, c.position, buffer.data(), c.length, &got)) << c.name;
        EXPECT_EQ(got, c.delivered) << c.name;
        for (uint32_t i = 0; i < c.delivered; ++i) {
            ASSERT_EQ(buffer[i], c.position + i) << c.name << ", byte " << i;
        }
        for (size_t i = c.delivered; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xA5) << c.name << ": byte " << i << " past what arrived was written";
        }
    }
    uint64_t size = 0;
    EXPECT_TRUE(native::FileSize(f, &size));
    EXPECT_EQ(size, 100u);
    EXPECT_TRUE(native::CloseFile(f));
}

TEST(Native, OpenOfWhatIsNotAFileGivesNull) {
    TempDir dir;
    std::vector<std::string> paths = {dir.file("missing.bin"), dir.path().string()};
#if defined(_WIN32)
    paths.insert(paths.end(), {"NUL", "CONIN$", "\\\\.\\pipe\\varnelo-native-test-none"});
#else
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    paths.insert(paths.end(), {fifo, "/dev/null", "/dev/zero"});
#endif
    for (const std::string &path : paths) EXPECT_EQ(native::OpenReadOnly(path.c_str()), nullptr) << path;
    EXPECT_EQ(native::OpenReadOnly(nullptr), nullptr);
}

#if !defined(_WIN32)
// The descriptor is blocking again after the open, so a read waits for its
// bytes, and it is not inherited by child processes.
TEST(Native, DescriptorIsBlockingAndClosedOnExec) {
    TempDir dir;
    FileHandle f = native::OpenReadOnly(HundredBytes(dir).c_str());
    ASSERT_NE(f, nullptr);
    const int fd = static_cast<int>(reinterpret_cast<intptr_t>(f) - 1);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_TRUE(native::CloseFile(f));
}
#endif

TEST(Native, ReadThatTheSystemFailsIsFalseAndDeliversNothing) {
    TempDir dir;
    ReadOnlyPage page;
    ASSERT_NE(page.get(), nullptr);
    FileHandle f = native::OpenReadOnly(HundredBytes(dir).c_str());
    ASSERT_NE(f, nullptr);
    uint32_t got = 99;
    EXPECT_FALSE(native::Read(f, 0, page.get(), 64, &got)) << "a buffer the system may not write";
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(native::CloseFile(f));

    // A handle that is closed: every call is refused.
    uint8_t buffer[8] = {};
    got = 99;
    EXPECT_FALSE(native::Read(f, 0, buffer, 8, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](uint8_t b) { return b == 0; }));
    uint64_t size = 7;
    EXPECT_FALSE(native::FileSize(f, &size));
    EXPECT_EQ(size, 7u);
    EXPECT_FALSE(native::CloseFile(f));
    EXPECT_FALSE(native::Read(nullptr, 0, buffer, 8, &got));
    EXPECT_FALSE(native::CloseFile(nullptr));
}

// Positions from 2^63 on: a negative distance for SetFilePointer, past
// off_t for pread; so is one whose read would end past 2^63.
TEST(Native, PositionTheSystemRefusesIsFalse) {
    TempDir dir;
    FileHandle f = native::OpenReadOnly(HundredBytes(dir).c_str());
    ASSERT_NE(f, nullptr);
    uint8_t byte = 0xA5;
    uint32_t got = 99;
    for (uint64_t position : {uint64_t{1} << 63, ~uint64_t{0}, ~uint64_t{0} - 2}) {
        EXPECT_FALSE(native::Read(f, position, &byte, 1, &got)) << position;
        EXPECT_EQ(got, 0u) << position;
        EXPECT_EQ(byte, 0xA5) << position;
    }
    EXPECT_TRUE(native::Read(f, 10, &byte, 1, &got)) << "the file is still usable";
    EXPECT_EQ(got, 1u);
    EXPECT_EQ(byte, 10);
    EXPECT_TRUE(native::CloseFile(f));
}

} // namespace
