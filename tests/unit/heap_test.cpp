// The library's heap: the one staging-size block it keeps, below the fault
// layer (the native backend), and what the reader's calls look like above it.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/kept_block.h"
#include "platform/platform.h"
#include "reader_fixture.h"

namespace {

using namespace varnelo::testing;
namespace native = varnelo::platform::native;
using varnelo::platform::kKeptBlockBytes;

TEST(Heap, KeepsTheBlockOfTheStagingSizeFreedLast) {
    void *a = native::MemAlloc(kKeptBlockBytes);
    void *b = native::MemAlloc(kKeptBlockBytes);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(a, b) << "a second block while the first is in use is a block of its own";
    native::MemFree(a, kKeptBlockBytes);
    native::MemFree(b, kKeptBlockBytes); // b is kept, a goes back to the system
    void *c = native::MemAlloc(kKeptBlockBytes);
    EXPECT_EQ(c, b);

    // Other sizes are never kept, and leave the kept block where it is.
    native::MemFree(c, kKeptBlockBytes);
    for (size_t size : {kKeptBlockBytes - 1, kKeptBlockBytes + 1, size_t{64}}) {
        void *other = native::MemAlloc(size);
        ASSERT_NE(other, nullptr);
        std::memset(other, 0x5A, size);
        native::MemFree(other, size);
        void *again = native::MemAlloc(kKeptBlockBytes);
        EXPECT_EQ(again, b) << size;
        native::MemFree(again, kKeptBlockBytes);
    }
    native::MemFree(nullptr, kKeptBlockBytes); // leaves the slot alone
    void *last = native::MemAlloc(kKeptBlockBytes);
    EXPECT_EQ(last, b);
    native::MemFree(last, kKeptBlockBytes);
}

TEST(Heap, ThreadsNeverShareABlock) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &clashes] {
            const auto mark = static_cast<uint8_t>(t + 1);
            for (int round = 0; round < kRounds; ++round) {
                auto *block = static_cast<uint8_t *>(native::MemAlloc(kKeptBlockBytes));
                if (block == nullptr) {
                    ++clashes;
                    return;
                }
                block[0] = mark;
                block[kKeptBlockBytes - 1] = mark;
                std::this_thread::yield();
                if (block[0] != mark || block[kKeptBlockBytes - 1] != mark) ++clashes;
                native::MemFree(block, kKeptBlockBytes);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(clashes.load(), 0);
}

TEST(Heap, SlotIsOneExchangeEachWay) {
    varnelo::platform::KeptBlock slot;
    int x = 0, y = 0;
    EXPECT_EQ(slot.Take(), nullptr);
    EXPECT_EQ(slot.Keep(&x), nullptr);
    EXPECT_EQ(slot.Keep(&y), &x) << "the block kept before comes back, to be freed";
    EXPECT_EQ(slot.Take(), &y);
    EXPECT_EQ(slot.Take(), nullptr);
}

// Above the fault layer every read still takes its staging block and gives it
// back, so a failure to get it still fails the read, kept block or not.
TEST(Heap, EveryReadTakesAndGivesBackItsStagingBlock) {
    LeakCheck leaks;
    TempDir dir;
    for (bool enciphered : {false, true}) {
        ContainerBuilder b(enciphered);
        b.add({"ALPHA", "payload", Bytes(100, 1)});
        const std::string path = dir.file("one.img");
        b.write(path);
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_NE(image, nullptr);
        ItemHandle *item = Img_OpenItem(image, Main("ALPHA").c_str(), Sub("payload").c_str());
        ASSERT_NE(item, nullptr);
        const int64_t live = Faults::LiveAllocations();
        uint8_t buffer[32];
        Faults::Reset();
        EXPECT_EQ(Img_ReadItemData(image, item, buffer, 32), 32u);
        EXPECT_EQ(Img_ReadItemData(image, item, buffer, 32), 32u);
        EXPECT_EQ(Faults::Calls(Op::Alloc), 2u);
        EXPECT_EQ(Faults::LiveAllocations(), live);
        FailNextAllocation();
        EXPECT_EQ(Img_ReadItemData(image, item, buffer, 32), 0u);
        EXPECT_EQ(item->pos, 64u);
        Faults::Reset();
        EXPECT_EQ(Img_ReadItemData(image, item, buffer, 32), 32u);
        Img_CloseItem(image, item);
        Img_Close(image);
    }
}

} // namespace
