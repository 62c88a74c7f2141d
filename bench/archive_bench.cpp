// The archive library's benchmarks: the shared library linked as a host
// links it, timed beside the reader's core (the same code as the plug-in) on
// the same containers in the page cache.
#include "archive_bench.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "cipher/blocks.h"
#include "cipher/context.h"
#include "fixture.h"
#include "varnelo_archive.h"

namespace varnelo::bench {
namespace {

// A whole multiple of kSmallRead, so one iteration makes exactly 1024 reads, none of them cut
// short.
constexpr uint32_t kSpanBytes = 64u << 20;   // the 64 KiB reads' span: the first 64 MiB of the big item
constexpr uint32_t kSmallRead = 64u << 10;
// kSmallRead is a multiple of 16, so a run that starts here stays at 7 mod 16 for every read: the
// second begins at 7 + 65536 = 65543 = 4096 * 16 + 7. Each read thus starts and ends inside a
// 16-byte cipher block.
constexpr uint64_t kOffGrid = 7;             // 7 mod 16
// ArchiveRatios and ArchiveLinears name these sizes again. A count changed here alone makes their
// rows vanish from the tables, since Summary skips names it has no samples for.
constexpr uint32_t kTableCounts[] = {1, 1000, 100000};

// An archive open for the length of a benchmark.
class Open {
  public:
    // A failed open does not throw. It resets the handle, whatever the call left in it, so a null
    // get() is the one sign of failure, and callers test it before their first read.
    explicit Open(const std::string &path) {
        if (varnelo_archive_open(path.c_str(), &archive_, nullptr) != VARNELO_ARCHIVE_OK) archive_ = nullptr;
    }
    ~Open() { varnelo_archive_close(archive_); }
    // A copy would hold the same handle and close it a second time.
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;
    const VarneloArchive *get() const { return archive_; }

  private:
    VarneloArchive *archive_ = nullptr;
};

// Buffers of 10 MiB, one per thread, touched once.
std::vector<uint8_t> &Buffer(uint32_t thread) {
    // Built whole on the first call, 8 x 10 MiB, and not resized afterwards, so references and
    // data pointers stay valid. `thread` must be below kSpanRecords and a read must not exceed
    // kStagingBytes; neither is checked.
    static std::vector<std::vector<uint8_t>> buffers(kSpanRecords, std::vector<uint8_t>(kStagingBytes, 1));
    return buffers[thread];
}

// Reads `bytes` of record `index` from `position` on in `chunk`-byte reads.
// Returns true when every read delivered what was asked.
bool ReadRange(const VarneloArchive *archive, uint32_t index, uint64_t position, uint64_t bytes, uint32_t chunk,
               uint8_t *buffer) {
    for (uint64_t done = 0; done < bytes;) {
        // The last read takes what is left: 256 MiB in 10 MiB reads is 25 full ones and one of 6
        // MiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - done));
        size_t count = 0;
        // A short count is a failure even with an OK status, because the callers report throughput
        // for the full `bytes`.
        if (varnelo_archive_read(archive, index, position + done, buffer, n, &count) != VARNELO_ARCHIVE_OK ||
            count != n)
            return false;
        done += n;
        // Makes the compiler treat memory as observed here, although the next read overwrites the
        // same buffer and nobody looks at the bytes.
        benchmark::ClobberMemory();
    }
    return true;
}

// True when the library gives FillPlain's bytes at `position` of the data
// (record `index` starting at `start` of it), `n` bytes.
bool Gives(const VarneloArchive *archive, uint32_t index, uint64_t start, uint64_t position, size_t n) {
    std::vector<uint8_t> got(n), want(n);
    size_t count = 0;
    if (varnelo_archive_read(archive, index, position, got.data(), n, &count) != VARNELO_ARCHIVE_OK || count != n)
        return false;
    // The library counts from the record's start, FillPlain from the start of the data, hence the
    // sum: byte 0 of span record 3 is FillPlain's byte 3 * 64 MiB = 201326592.
    FillPlain(start + position, want.data(), n);
    return got == want;
}

// The big item through the library: `bytes` from `first` on, in `chunk`-byte
// reads at positions of the caller's choosing.
void ReadBig(benchmark::State &state, bool enciphered, uint64_t first, uint64_t bytes, uint32_t chunk) {
    // Making the container, warming it, opening it and comparing the first chunk all come before
    // the loop, so that only reads are timed. The loop itself checks counts, not bytes.
    const std::string &path = BigContainer(enciphered);
    WarmFile(path);
    Open archive(path);
    if (archive.get() == nullptr) {
        state.SkipWithError("varnelo_archive_open failed");
        return;
    }
    if (!Gives(archive.get(), 0, 0, first, chunk)) {
        state.SkipWithError("wrong bytes");
        return;
    }
    // Fetched ahead of the loop, so that the first call's allocation of all buffers is not timed.
    uint8_t *buffer = Buffer(0).data();
    for (auto _ : state) {
        if (!ReadRange(archive.get(), 0, first, bytes, chunk, buffer)) {
            // SkipWithError marks the run as failed but does not leave the loop by itself, hence
            // the break.
            state.SkipWithError("short read");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// The plug-in's path at the same positions: Img_ReadItemData from `first`
// (a first read of `first` bytes puts it there), then `chunk`-byte reads.
void ReadBigThroughReader(benchmark::State &state, uint64_t first, uint64_t bytes, uint32_t chunk) {
    const std::string &path = BigContainer(true);
    WarmFile(path);
    const ImageOps &ops = Ops();
    ImageHandle *image = ops.Img_Open(path.c_str());
    if (image == nullptr) {
        state.SkipWithError("Img_Open failed");
        return;
    }
    const std::string sub = SubType(0);
    uint8_t *buffer = Buffer(0).data();
    for (auto _ : state) {
        // Img_ReadItemData takes no position: each read goes on where the last one ended. Opening
        // the item anew puts every iteration back at the start, and this open and close are part
        // of the time.
        ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
        // These `first` bytes are read and timed but not counted in the throughput: 7 bytes beside
        // 64 MiB. `first` has to fit in the staging buffer.
        bool good = ops.Img_ReadItemData(image, item, buffer, static_cast<uint32_t>(first)) == first;
        for (uint64_t done = 0; good && done < bytes; done += chunk) {
            const auto n = static_cast<uint32_t>(std::min<uint64_t>(chunk, bytes - done));
            good = ops.Img_ReadItemData(image, item, buffer, n) == n;
            benchmark::ClobberMemory();
        }
        // Comes before the test of `good`, so that the item is closed on the failing path too.
        ops.Img_CloseItem(image, item);
        if (!good) {
            state.SkipWithError("short read");
            break;
        }
    }
    ops.Img_Close(image);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
}

// kSpanRecords records of one archive, each read whole in `chunk`-byte reads:
// by one thread after the other, or each by a thread of its own, side by side.
void ReadSpan(benchmark::State &state, bool enciphered, bool threads, uint32_t chunk) {
    const std::string &path = SpanContainer(enciphered);
    WarmFile(path);
    Open archive(path);
    if (archive.get() == nullptr) {
        state.SkipWithError("varnelo_archive_open failed");
        return;
    }
    // Compares the last 4 KiB of every record before timing. For record 1 that is position 64 MiB
    // - 4096 in the record and 128 MiB - 4096 in FillPlain's sequence, so a wrong start or a wrong
    // length would both show.
    for (uint32_t r = 0; r < kSpanRecords; ++r) {
        if (!Gives(archive.get(), r, uint64_t{r} * kSpanRecordBytes, kSpanRecordBytes - 4096, 4096)) {
            state.SkipWithError("wrong bytes");
            return;
        }
    }
    for (auto _ : state) {
        // One slot per record: each thread writes its own element, and the slots are read only
        // after the joins, so no lock is needed.
        bool good[kSpanRecords] = {};
        if (threads) {
            // The threads are started and joined inside the timed loop, so their cost counts in
            // each iteration, spread over 512 MiB of reads.
            std::vector<std::thread> readers;
            for (uint32_t r = 0; r < kSpanRecords; ++r)
                readers.emplace_back([&, r] {
                    good[r] = ReadRange(archive.get(), r, 0, kSpanRecordBytes, chunk, Buffer(r).data());
                });
            // The lambdas hold references to `good` and `archive`, so every thread must end before
            // the iteration does.
            for (std::thread &t : readers) t.join();
        } else {
            // One thread reuses a single buffer for all records, where the threaded form keeps one
            // buffer per thread.
            for (uint32_t r = 0; r < kSpanRecords; ++r)
                good[r] = ReadRange(archive.get(), r, 0, kSpanRecordBytes, chunk, Buffer(0).data());
        }
        if (!std::all_of(good, good + kSpanRecords, [](bool g) { return g; })) {
            state.SkipWithError("short read");
            break;
        }
    }
    // The product starts from an int64_t and so stays in 64 bits; eight iterations already reach 4
    // GiB.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpanRecords * kSpanRecordBytes);
}

// The item-data context of the linked core, set up once.
const cipher::CipherContext &DataContext() {
    // A function-local static is set up once even if threads race to it. If the constructor
    // throws, the object does not count as made and the next call tries again. The returned
    // reference holds until the contexts are released at exit.
    static struct Contexts {
        cipher::CipherContext c[cipher::kContextCount] = {};
        Contexts() {
            if (!cipher::SetUpContexts(c)) throw std::runtime_error("cannot set up the cipher contexts");
        }
        ~Contexts() { cipher::ReleaseContexts(c); }
    } contexts;
    return contexts.c[cipher::kItemDataContext];
}

// The system's own ceiling for ReadSpan: the same records, threads, buffers
// and reads, each a pread() of the file (one descriptor for all) followed,
// when enciphered, by DecryptBlocks in place; no archive library.
void ReadSpanSystem(benchmark::State &state, bool enciphered, bool threads, uint32_t chunk) {
    const std::string &path = SpanContainer(enciphered);
    WarmFile(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the container");
        return;
    }
    // Fetched before the loop to keep the key setup out of the time; all threads then share this
    // one const context.
    const cipher::CipherContext &ctx = DataContext();
    auto record = [&](uint32_t r, uint8_t *buffer) {
        // The container's data starts at kSpanOffset, past the table, so record 1 begins at file
        // offset 65536 + 67108864 = 67174400.
        const uint64_t start = kSpanOffset + uint64_t{r} * kSpanRecordBytes;
        for (uint64_t done = 0; done < kSpanRecordBytes; done += chunk) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, kSpanRecordBytes - done));
            // pread takes its own offset and leaves the descriptor's position alone, which is what
            // lets all threads share `fd`.
            if (::pread(fd, buffer, n, static_cast<off_t>(start + done)) != static_cast<ssize_t>(n)) return false;
            // The count is in 16-byte blocks, so `chunk` must be a multiple of 16. A record in 10
            // MiB reads is six full chunks and one of 4 MiB, all whole blocks.
            if (enciphered) cipher::DecryptBlocks(ctx, buffer, buffer, n / 16);
            benchmark::ClobberMemory();
        }
        return true;
    };
    for (auto _ : state) {
        bool good[kSpanRecords] = {};
        if (threads) {
            std::vector<std::thread> readers;
            for (uint32_t r = 0; r < kSpanRecords; ++r)
                readers.emplace_back([&, r] { good[r] = record(r, Buffer(r).data()); });
            for (std::thread &t : readers) t.join();
        } else {
            for (uint32_t r = 0; r < kSpanRecords; ++r) good[r] = record(r, Buffer(0).data());
        }
        if (!std::all_of(good, good + kSpanRecords, [](bool g) { return g; })) {
            state.SkipWithError("short read");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSpanRecords * kSpanRecordBytes);
}

// Times open and close as a pair. The close belongs in the loop, or each iteration would leave one
// more archive open.
void OpenArchive(benchmark::State &state, bool enciphered) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::string &path = TableContainer(enciphered, count);
    WarmFile(path);
    for (auto _ : state) {
        VarneloArchive *archive = nullptr;
        if (varnelo_archive_open(path.c_str(), &archive, nullptr) != VARNELO_ARCHIVE_OK) {
            state.SkipWithError("varnelo_archive_open failed");
            break;
        }
        varnelo_archive_close(archive);
    }
    // Gives the record count to the linear fit that RegisterArchive asks for with Complexity(oN).
    state.SetComplexityN(count);
}

} // namespace

// The names built here are lookup keys: ArchiveRatios and ArchiveLinears spell them out again, and
// a mismatch drops the row without an error. The lambdas capture by value because they run after
// this function has returned.
void RegisterArchive() {
    auto add = [](const std::string &name, auto fn) {
        // Wall-clock time is needed for the threaded runs: the main thread mostly waits in join(),
        // so its own CPU time would say little about the reads.
        benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
    };
    for (bool enciphered : {true, false}) {
        const std::string form = enciphered ? "enciphered" : "plain";
        add("archive/" + form + "/10MiB/library",
            [enciphered](benchmark::State &s) { ReadBig(s, enciphered, 0, kBigItemBytes, kStagingBytes); });
        // In 10 MiB reads, and in 1 MiB reads, whose buffers stay in the caches.
        for (const uint32_t chunk : {kStagingBytes, 1u << 20}) {
            const std::string c = chunk == kStagingBytes ? "10MiB" : "1MiB";
            add("archive/" + form + "/8x64MiB/" + c + "/1thread",
                [enciphered, chunk](benchmark::State &s) { ReadSpan(s, enciphered, false, chunk); });
            add("archive/" + form + "/8x64MiB/" + c + "/8threads",
                [enciphered, chunk](benchmark::State &s) { ReadSpan(s, enciphered, true, chunk); });
        }
        add("archive/" + form + "/8x64MiB/10MiB/1thread-system",
            [enciphered](benchmark::State &s) { ReadSpanSystem(s, enciphered, false, kStagingBytes); });
        add("archive/" + form + "/8x64MiB/10MiB/8threads-system",
            [enciphered](benchmark::State &s) { ReadSpanSystem(s, enciphered, true, kStagingBytes); });
    }
    add("archive/enciphered/64KiB/library", [](benchmark::State &s) { ReadBig(s, true, 0, kSpanBytes, kSmallRead); });
    // Differs from the aligned run above only in its start, so their ratio shows what leaving the
    // block grid costs. It ends at 64 MiB + 7, well inside the 256 MiB item.
    add("archive/enciphered/64KiB+7/library",
        [](benchmark::State &s) { ReadBig(s, true, kOffGrid, kSpanBytes, kSmallRead); });
    add("archive/enciphered/64KiB+7/reader",
        [](benchmark::State &s) { ReadBigThroughReader(s, kOffGrid, kSpanBytes, kSmallRead); });

    for (bool enciphered : {false, true}) {
        auto *b = benchmark::RegisterBenchmark(enciphered ? "archive/open/enciphered" : "archive/open/plain",
                                               [enciphered](benchmark::State &s) { OpenArchive(s, enciphered); });
        // Each Arg becomes state.range(0) and adds "/" and the count to the name, as in
        // "archive/open/plain/100000".
        for (uint32_t n : kTableCounts) b->Arg(n);
        b->Unit(benchmark::kMicrosecond)->UseRealTime()->Complexity(benchmark::oN);
    }
}

// Fields run label, subject, anchor, target; rows without a target keep 0 and show none. Anchors
// without the "archive/" prefix, such as "plain/10MiB/reader", are not registered by
// RegisterArchive, so their rows appear only when the same run also times them. With kWithin, an
// open of 10.5 ms against 10 ms gives 0.95 and passes, while 12 ms gives 0.83 and is marked
// MISSED.
std::vector<Ratio> ArchiveRatios() {
    // Within 1.1x of Img_Open: at least 1 / 1.1 as fast.
    constexpr double kWithin = 1 / 1.1;
    return {
        {"archive read enciphered 10 MiB / ReadItemData", "archive/enciphered/10MiB/library", "enciphered/10MiB/reader",
         0.95},
        {"archive read plain 10 MiB / ReadItemData", "archive/plain/10MiB/library", "plain/10MiB/reader"},
        {"archive read enciphered 64 KiB at 7 mod 16 / its aligned 64 KiB", "archive/enciphered/64KiB+7/library",
         "archive/enciphered/64KiB/library", 0.9},
        {"archive read enciphered 64 KiB at 7 mod 16 / ReadItemData at 7 mod 16", "archive/enciphered/64KiB+7/library",
         "archive/enciphered/64KiB+7/reader"},
        {"archive 8 threads, own 64 MiB record each, 10 MiB reads / 1 thread, enciphered",
         "archive/enciphered/8x64MiB/10MiB/8threads", "archive/enciphered/8x64MiB/10MiB/1thread", 5.0},
        {"archive 8 threads, own 64 MiB record each, 10 MiB reads / 1 thread, plain",
         "archive/plain/8x64MiB/10MiB/8threads", "archive/plain/8x64MiB/10MiB/1thread", 5.0},
        {"the system's own: 8 threads pread + DecryptBlocks / 1 thread, 10 MiB, enciphered",
         "archive/enciphered/8x64MiB/10MiB/8threads-system", "archive/enciphered/8x64MiB/10MiB/1thread-system"},
        {"the system's own: 8 threads pread / 1 thread, 10 MiB, plain", "archive/plain/8x64MiB/10MiB/8threads-system",
         "archive/plain/8x64MiB/10MiB/1thread-system"},
        {"archive 8 threads / the system's own 8 threads, 10 MiB, enciphered",
         "archive/enciphered/8x64MiB/10MiB/8threads", "archive/enciphered/8x64MiB/10MiB/8threads-system"},
        {"archive 8 threads / the system's own 8 threads, 10 MiB, plain", "archive/plain/8x64MiB/10MiB/8threads",
         "archive/plain/8x64MiB/10MiB/8threads-system"},
        {"archive 8 threads, own 64 MiB record each, 1 MiB reads / 1 thread, enciphered",
         "archive/enciphered/8x64MiB/1MiB/8threads", "archive/enciphered/8x64MiB/1MiB/1thread"},
        {"archive 8 threads, own 64 MiB record each, 1 MiB reads / 1 thread, plain",
         "archive/plain/8x64MiB/1MiB/8threads", "archive/plain/8x64MiB/1MiB/1thread"},
        {"archive open + close 100000 records / Img_Open + Img_Close, plain", "archive/open/plain/100000",
         "open/plain/100000", kWithin},
        {"archive open + close 100000 records / Img_Open + Img_Close, enciphered", "archive/open/enciphered/100000",
         "open/enciphered/100000", kWithin},
    };
}

// The names stop before the size, which Summary appends. All three sizes must be among
// kTableCounts, and both rows share them because the table prints a single header.
std::vector<Linear> ArchiveLinears() {
    return {{"varnelo_archive_open + close, plain", "archive/open/plain", 1, 1000, 100000},
            {"varnelo_archive_open + close, enciphered", "archive/open/enciphered", 1, 1000, 100000}};
}

} // namespace varnelo::bench
