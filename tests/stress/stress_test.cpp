// Many images used at once from many threads, through the built plug-in as a
// host loads it: 8 containers, 4 threads on each, every thread with images
// and items of its own, every read compared with what the container holds.
// Meant to run under ThreadSanitizer (the `tsan` preset), where any data
// race in the library, its heap use or its debug channel is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/builder.h"
#include "support/loader.h"
#include "support/tags.h"
#include "varnelo.h"

namespace {

using namespace varnelo::testing;
using Bytes = std::vector<uint8_t>;
using InterfaceFn = const ImageOps *(VARNELO_CALL *)(const char *);

constexpr int kContainers = 8;
constexpr int kThreadsEach = 4;
constexpr int kRounds = 6; // open, read every item twice, close

struct Item {
    std::string maintype, subtype;
    Bytes bytes; // the item's filelen bytes
};

struct Container {
    std::string path;
    std::vector<Item> items;
};

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

#if !defined(_WIN32)
std::atomic<uint64_t> g_texts{0};
void CountText(const char *) { g_texts.fetch_add(1, std::memory_order_relaxed); }
#endif

class Stress : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.load(BuiltPluginPath())) << lib_.error();
        auto get = reinterpret_cast<InterfaceFn>(lib_.symbol("GetInterface"));
        ASSERT_NE(get, nullptr);
        ops_ = get(VARNELO_INTERFACE_ID);
        ASSERT_NE(ops_, nullptr);
        for (int c = 0; c < kContainers; ++c) {
            ContainerBuilder b(c % 2 == 1);
            b.table_at(80 + 8 * static_cast<uint32_t>(c)); // on and off the 16-byte grid
            Container box;
            for (int i = 0; i < 3 + c % 3; ++i) {
                Item item{Tag("T" + std::to_string(c), 8), Tag("item " + std::to_string(i), 16),
                          Pattern(200 + 3000 * static_cast<size_t>(i) + 37 * static_cast<size_t>(c),
                                  static_cast<uint32_t>(c * 16 + i))};
                b.add(ItemDesc{"T" + std::to_string(c), "item " + std::to_string(i), item.bytes});
                box.items.push_back(std::move(item));
            }
            box.path = dir_.file("c" + std::to_string(c) + ".img");
            b.write(box.path);
            containers_.push_back(std::move(box));
        }
    }

    // One thread's work on one container: returns the number of reads checked.
    uint64_t Work(const Container &box, int thread) {
        static constexpr uint32_t kLengths[] = {4096, 16, 7, 33, 512, 1};
        uint64_t checked = 0;
        Bytes buffer(4096);
        for (int round = 0; round < kRounds; ++round) {
            ImageHandle *image = ops_->Img_Open(box.path.c_str());
            EXPECT_NE(image, nullptr);
            if (image == nullptr) return checked;
            for (const Item &want : box.items) {
                ItemHandle *item = ops_->Img_OpenItem(image, want.maintype.c_str(), want.subtype.c_str());
                EXPECT_NE(item, nullptr);
                if (item == nullptr) continue;
                EXPECT_EQ(ops_->Img_GetItemSize(image, item), want.bytes.size());
                uint32_t pos = 0;
                for (size_t call = static_cast<size_t>(thread + round); pos < want.bytes.size(); ++call) {
                    const uint32_t length = kLengths[call % std::size(kLengths)];
                    const uint32_t got = ops_->Img_ReadItemData(image, item, buffer.data(), length);
                    const uint32_t expect = std::min<uint32_t>(length, static_cast<uint32_t>(want.bytes.size()) - pos);
                    ++checked;
                    if (got != expect || !std::equal(buffer.begin(), buffer.begin() + got, want.bytes.begin() + pos)) {
                        ADD_FAILURE() << box.path << " at " << pos << ": " << got << " of " << expect;
                        break;
                    }
                    pos += got;
                }
                EXPECT_EQ(ops_->Img_ReadItemData(image, item, buffer.data(), 16), 0u) << "past the end";
                EXPECT_EQ(ops_->Img_CloseItem(image, item), 0);
            }
            ops_->Img_Close(image);
        }
        return checked;
    }

    PluginLibrary lib_;
    const ImageOps *ops_ = nullptr;
    TempDir dir_;
    std::vector<Container> containers_;
};

TEST_F(Stress, ManyImagesOnManyThreads) {
#if !defined(_WIN32)
    using SetListenerFn = void (*)(VarneloDebugListener);
    auto set_listener = reinterpret_cast<SetListenerFn>(lib_.symbol("SetDebugListener"));
    ASSERT_NE(set_listener, nullptr);
    set_listener(&CountText); // traces and reports from every thread at once
#endif
    std::atomic<uint64_t> checked{0};
    std::vector<std::thread> threads;
    for (int c = 0; c < kContainers; ++c)
        for (int t = 0; t < kThreadsEach; ++t)
            threads.emplace_back([&, c, t] { checked += Work(containers_[static_cast<size_t>(c)], t); });
    for (std::thread &t : threads) t.join();
#if !defined(_WIN32)
    set_listener(nullptr);
    EXPECT_GT(g_texts.load(), 0u);
#endif
    uint64_t items = 0;
    for (const Container &box : containers_) items += box.items.size();
    EXPECT_GT(checked.load(), items * kThreadsEach * kRounds); // at least one read per item, round and thread
    std::printf("[ STRESS   ] %d threads, %llu reads checked\n", kContainers * kThreadsEach,
                static_cast<unsigned long long>(checked.load()));
}

} // namespace
