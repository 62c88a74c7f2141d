// One open archive read from 16 threads at once, at random positions and
// lengths, every byte checked against the container builder's: a file
// archive and a memory one, plain and enciphered. Meant to run under
// ThreadSanitizer (the `tsan` preset), where any shared state that the
// reads touch is reported.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/builder.h"
#include "varnelo_archive.h"

namespace {

using namespace varnelo::testing;
using Bytes = std::vector<uint8_t>;

constexpr int kThreads = 16;
constexpr int kReadsEach = 1500;

Bytes Pattern(size_t n, uint32_t seed) {
    Bytes v(n);
    uint32_t x = seed * 2654435761u + 7;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        v[i] = static_cast<uint8_t>(x >> 16);
    }
    return v;
}

// The items: sizes on and off the block grid, one stored past its length,
// one stored short of it.
ContainerBuilder Items(bool enciphered) {
    ContainerBuilder b(enciphered);
    const size_t sizes[] = {1, 15, 16, 1000, 65536 + 7, 300000, 2u << 20};
    for (size_t i = 0; i < std::size(sizes); ++i)
        b.add({"STRESS", "item " + std::to_string(i), Pattern(sizes[i], static_cast<uint32_t>(i)),
               static_cast<uint32_t>(4096 + 1000003 * i)});
    b.add({"STRESS", "past", Pattern(96, 40), {}, 96, 90});
    b.add({"STRESS", "short", Pattern(64, 41), {}, 64, 100});
    return b;
}

// One thread's reads. Returns the bytes checked; each mismatch is a failure.
uint64_t Work(const VarneloArchive *archive, const ContainerBuilder &b, const std::vector<Bytes> &stored,
              uint32_t seed) {
    uint64_t checked = 0;
    Bytes buffer(70000);
    uint32_t x = seed * 2246822519u + 3;
    auto next = [&x] { return x = x * 1664525u + 1013904223u; };
    for (int i = 0; i < kReadsEach; ++i) {
        const uint32_t index = next() % static_cast<uint32_t>(stored.size());
        const uint64_t held = std::min<uint64_t>(b.placed(index).filelen, b.placed(index).storelen);
        const uint64_t position = held == 0 ? 0 : next() % (held + 20);
        const size_t length = (next() >> 8) % (next() % 4 == 0 ? buffer.size() : 100);
        size_t count = 0;
        const int32_t status = varnelo_archive_read(archive, index, position, buffer.data(), length, &count);
        const uint64_t want = position >= held ? 0 : std::min<uint64_t>(length, held - position);
        if (status != VARNELO_ARCHIVE_OK || count != want ||
            !std::equal(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(count),
                        stored[index].begin() + static_cast<ptrdiff_t>(position))) {
            ADD_FAILURE() << "record " << index << " at " << position << ", length " << length << ": status "
                          << status << ", " << count << " of " << want;
            return checked;
        }
        checked += count;
        if (i % 50 == 0) { // the catalogue calls too, alongside the reads
            VarneloRecord record;
            char name[128];
            EXPECT_EQ(varnelo_archive_record(archive, index, &record), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(varnelo_archive_file_name(archive, index, name, sizeof name, nullptr), VARNELO_ARCHIVE_OK);
            uint32_t found = 0;
            EXPECT_EQ(varnelo_archive_find(archive, record.maintype, record.subtype, &found), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(found, index);
        }
    }
    return checked;
}

TEST(ArchiveStress, OneArchiveReadFromSixteenThreadsAtOnce) {
    TempDir dir;
    for (bool enciphered : {false, true}) {
        const ContainerBuilder b = Items(enciphered);
        std::vector<Bytes> stored;
        for (size_t i = 0; i < b.itemcount(); ++i) stored.push_back(b.stored(i));
        const std::string path = dir.file(enciphered ? "enciphered.img" : "plain.img");
        b.write(path);
        const Bytes bytes = b.bytes();
        for (bool memory : {false, true}) {
            SCOPED_TRACE(std::string(enciphered ? "enciphered" : "plain") + (memory ? ", memory" : ", file"));
            VarneloArchive *archive = nullptr;
            ASSERT_EQ(memory ? varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive, nullptr)
                             : varnelo_archive_open(path.c_str(), &archive, nullptr),
                      VARNELO_ARCHIVE_OK);
            std::atomic<uint64_t> checked{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t)
                threads.emplace_back([&, t] { checked += Work(archive, b, stored, static_cast<uint32_t>(t + 1)); });
            for (std::thread &t : threads) t.join();
            varnelo_archive_close(archive);
            EXPECT_GT(checked.load(), uint64_t{kThreads} * kReadsEach); // on average more than a byte a read
            std::printf("[ STRESS   ] %s, %s: %d threads, %llu bytes checked\n", enciphered ? "enciphered" : "plain",
                        memory ? "memory" : "file", kThreads, static_cast<unsigned long long>(checked.load()));
        }
    }
}

} // namespace
