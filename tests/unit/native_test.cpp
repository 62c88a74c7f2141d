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

TEST(Native, ReadSeekSizeAndCloseOfAFile) {
    TempDir dir;
    FileHandle f = native::OpenReadOnly(HundredBytes(dir).c_str());
    ASSERT_NE(f, nullptr);
    uint8_t buffer[64];
    uint32_t got = 99;
    EXPECT_TRUE(native::Read(f, buffer, 64, &got));
    EXPECT_EQ(got, 64u);
    EXPECT_EQ(buffer[63], 63);
    EXPECT_TRUE(native::Read(f, buffer, 64, &got));
    EXPECT_EQ(got, 36u) << "up to the end";
    EXPECT_TRUE(native::Read(f, buffer, 64, &got));
    EXPECT_EQ(got, 0u) << "at the end: nothing, and no failure";
    EXPECT_TRUE(native::SeekFromStart(f, 90));
    EXPECT_TRUE(native::Read(f, buffer, 4, &got));
    EXPECT_EQ(got, 4u);
    EXPECT_EQ(buffer[0], 90);
    EXPECT_TRUE(native::SeekFromStart(f, uint64_t{1} << 33)) << "past the end is no error";
    EXPECT_TRUE(native::Read(f, buffer, 4, &got));
    EXPECT_EQ(got, 0u);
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
    EXPECT_FALSE(native::Read(f, page.get(), 64, &got)) << "a buffer the system may not write";
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(native::CloseFile(f));

    // A handle that is closed: every call is refused.
    uint8_t buffer[8] = {};
    got = 99;
    EXPECT_FALSE(native::Read(f, buffer, 8, &got));
    EXPECT_EQ(got, 0u);
    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](uint8_t b) { return b == 0; }));
    EXPECT_FALSE(native::SeekFromStart(f, 0));
    uint64_t size = 7;
    EXPECT_FALSE(native::FileSize(f, &size));
    EXPECT_EQ(size, 7u);
    EXPECT_FALSE(native::CloseFile(f));
    EXPECT_FALSE(native::Read(nullptr, buffer, 8, &got));
    EXPECT_FALSE(native::CloseFile(nullptr));
}

// Positions from 2^63 on: a negative distance for SetFilePointer, past
// off_t for lseek.
TEST(Native, PositionTheSystemRefusesIsFalse) {
    TempDir dir;
    FileHandle f = native::OpenReadOnly(HundredBytes(dir).c_str());
    ASSERT_NE(f, nullptr);
    for (uint64_t position : {uint64_t{1} << 63, ~uint64_t{0}})
        EXPECT_FALSE(native::SeekFromStart(f, position)) << position;
    EXPECT_TRUE(native::SeekFromStart(f, 10)) << "the file is still usable";
    uint8_t byte = 0;
    uint32_t got = 0;
    EXPECT_TRUE(native::Read(f, &byte, 1, &got));
    EXPECT_EQ(byte, 10);
    EXPECT_TRUE(native::CloseFile(f));
}

} // namespace
