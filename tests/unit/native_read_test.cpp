// The backend's positioned read, below the fault layer: `length` bytes at
// `position`, short only at the end of the file, no position carried from
// one read to the next.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "reader_fixture.h"

namespace {

using namespace varnelo::testing;
namespace native = varnelo::platform::native;

TEST(NativeRead, LengthBytesAtPosition) {
    TempDir dir;
    const std::vector<uint8_t> file = Bytes(100, 9);
    const std::string path = dir.file("hundred.bin");
    {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(file.data(), 1, file.size(), f);
        // Closing flushes stdio's buffer; without it the handle opened next could see a shorter
        // file.
        std::fclose(f);
    }
    varnelo::platform::FileHandle h = native::OpenReadOnly(path.c_str());
    ASSERT_NE(h, nullptr);

    struct Case {
        const char *name;
        uint64_t position;
        uint32_t length;
        bool ok;
        uint32_t delivered;
    };
    // The rows share one handle and run in this order: the third goes back to 10 after a read that
    // ended at 70, which a kept file position would get wrong. Reaching the end is a success with
    // a smaller count: 20 bytes asked at 90 deliver 10. Only the last row fails: UINT64_MAX - 2
    // plus 5 wraps to 2 in 64 bits.
    const Case cases[] = {
        {"the whole file", 0, 100, true, 100},
        {"from the middle", 50, 20, true, 20},
        {"back before the last one", 10, 30, true, 30},
        {"across the end", 90, 20, true, 10},
        {"at the end", 100, 5, true, 0},
        {"past the end", 1000, 5, true, 0},
        {"far past the end", uint64_t{1} << 40, 5, true, 0},
        {"nothing asked", 30, 0, true, 0},
        {"a position no file has", UINT64_MAX - 2, 5, false, 0},
    };
    for (const Case &c : cases) {
        // Eight spare bytes show a write past the requested length.
        std::vector<uint8_t> buffer(c.length + 8, 0xA5);
        // A value that no row expects, so a read that leaves the count untouched is noticed, the
        // failing one included.
        uint32_t delivered = 12345;
        EXPECT_EQ(native::Read(h, c.position, buffer.data(), c.length, &delivered), c.ok) << c.name;
        EXPECT_EQ(delivered, c.delivered) << c.name;
        for (uint32_t i = 0; i < c.delivered; ++i) {
            ASSERT_EQ(buffer[i], file[c.position + i]) << c.name << ", byte " << i;
        }
        for (size_t i = c.delivered; i < buffer.size(); ++i) {
            ASSERT_EQ(buffer[i], 0xA5) << c.name << ": byte " << i << " past what arrived was written";
        }
    }
    uint8_t byte = 0;
    uint32_t delivered = 7;
    EXPECT_FALSE(native::Read(nullptr, 0, &byte, 1, &delivered));
    EXPECT_EQ(delivered, 0u);
    EXPECT_TRUE(native::CloseFile(h));
}

} // namespace
