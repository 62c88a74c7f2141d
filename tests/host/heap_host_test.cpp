// The built library's heap as a host sees it: nothing at load, one staging
// block kept from the first read on, everything given back at unload.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/builder.h"
#include "support/loader.h"
#include "support/tags.h"
#include "varnelo.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

namespace {

using namespace varnelo::testing;

constexpr uint64_t kStagingBytes = 0xA00000;

// Reads the first 16 bytes of the container's one item through `lib`.
// Returns true when they arrive.
bool ReadOnce(const PluginLibrary &lib, const std::string &path) {
    auto get = reinterpret_cast<const ImageOps *(VARNELO_CALL *)(const char *)>(lib.symbol("GetInterface"));
    const ImageOps *ops = get != nullptr ? get(VARNELO_INTERFACE_ID) : nullptr;
    if (ops == nullptr) return false;
    ImageHandle *image = ops->Img_Open(path.c_str());
    if (image == nullptr) return false;
    ItemHandle *item = ops->Img_OpenItem(image, Tag("ALPHA", 8).c_str(), Tag("payload", 16).c_str());
    uint8_t buffer[16];
    const bool read = item != nullptr && ops->Img_ReadItemData(image, item, buffer, sizeof buffer) == sizeof buffer;
    if (item != nullptr) ops->Img_CloseItem(image, item);
    ops->Img_Close(image);
    return read;
}

#if defined(_WIN32)

std::vector<HANDLE> Heaps() {
    std::vector<HANDLE> heaps(GetProcessHeaps(0, nullptr) + 16);
    heaps.resize(GetProcessHeaps(static_cast<DWORD>(heaps.size()), heaps.data()));
    std::sort(heaps.begin(), heaps.end());
    return heaps;
}

// Bytes in use in `heap`.
uint64_t BusyBytes(HANDLE heap) {
    uint64_t busy = 0;
    PROCESS_HEAP_ENTRY entry{};
    HeapLock(heap);
    while (HeapWalk(heap, &entry)) {
        if ((entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) != 0) busy += entry.cbData;
    }
    HeapUnlock(heap);
    return busy;
}

// Windows: a private heap, made by the first allocation (not by the load),
// holds the kept block and is destroyed at unload.
TEST(LibraryHeap, PrivateHeapFromTheFirstReadUntilUnload) {
    TempDir dir;
    ContainerBuilder b(true);
    b.add({"ALPHA", "payload", std::vector<uint8_t>(64, 7)});
    const std::string path = dir.file("one.img");
    b.write(path);

    const std::vector<HANDLE> before = Heaps();
    PluginLibrary lib;
    ASSERT_TRUE(lib.load(BuiltPluginPath())) << lib.error();
    EXPECT_EQ(Heaps(), before) << "no heap is made at load";
    ASSERT_TRUE(ReadOnce(lib, path));
    std::vector<HANDLE> made;
    const std::vector<HANDLE> during = Heaps();
    std::set_difference(during.begin(), during.end(), before.begin(), before.end(), std::back_inserter(made));
    ASSERT_EQ(made.size(), 1u) << "one private heap";
    EXPECT_GE(BusyBytes(made[0]), kStagingBytes) << "the staging block stays in it after the read";
    EXPECT_LT(BusyBytes(made[0]), 2 * kStagingBytes) << "and only one";
    ASSERT_TRUE(ReadOnce(lib, path));
    EXPECT_EQ(Heaps(), during);
    lib.unload();
    EXPECT_EQ(Heaps(), before) << "the heap goes away at unload";
}

#else

// Bytes the process's allocator has handed out and not yet taken back.
uint64_t BytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

// POSIX: one staging block stays allocated from the first read until the
// library is unloaded.
TEST(LibraryHeap, OneStagingBlockFromTheFirstReadUntilUnload) {
    TempDir dir;
    ContainerBuilder b(true);
    b.add({"ALPHA", "payload", std::vector<uint8_t>(64, 7)});
    const std::string path = dir.file("one.img");
    b.write(path);

    PluginLibrary lib;
    ASSERT_TRUE(lib.load(BuiltPluginPath())) << lib.error();
    const uint64_t loaded = BytesInUse();
    ASSERT_TRUE(ReadOnce(lib, path));
    const uint64_t kept = BytesInUse();
    EXPECT_GE(kept, loaded + kStagingBytes) << "the staging block stays after the read";
    EXPECT_LT(kept, loaded + 2 * kStagingBytes) << "and only one";
    ASSERT_TRUE(ReadOnce(lib, path));
    EXPECT_LT(BytesInUse(), loaded + 2 * kStagingBytes) << "a second read takes the kept block";
    lib.unload();
    EXPECT_LT(BytesInUse() + kStagingBytes, kept + 1) << "the block is given back at unload";
}

#endif

} // namespace
