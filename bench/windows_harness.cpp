// The benchmark harness of the Windows build, self-timed with
// QueryPerformanceCounter (there is no Google Benchmark for mingw-w64 here,
// nor Crypto++). The same figures as the Linux suite, with the library's own
// per-block decrypt and encrypt standing in for Crypto++ as the plain
// block-by-block cipher, and ReadFile for read().
//
//   varnelo_bench_windows [rounds [filter]]   (default 5 rounds, every case)
//
// With a filter, only the cases whose names contain it run.
// Each round runs every case once, in a shuffled order, for at least a
// quarter of a second; the ratios come from the medians over the rounds.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "cipher/blocks.h"
#include "cipher/blocks_x86.h"
#include "cipher/context.h"
#include "cipher/encrypt.h"
#include "cipher/encrypt_x86.h"
#include "fixture.h"
#include "summary.h"

namespace {

using namespace varnelo;
using namespace varnelo::bench;

// One thing to time. The name is the key under which the summary receives the times and by which
// the ratios refer to them; `bytes` is 0 where throughput has no meaning, and a pass that returns
// false stops the whole run.
struct Case {
    std::string name;
    double bytes; // per pass
    std::function<bool()> pass;
};

// Ticks divided by ticks per second: 25000000 at 10000000 per second gives 2.5. The zero point is
// arbitrary, so it is the difference between two calls that counts.
double Now() {
    LARGE_INTEGER t, f;
    QueryPerformanceCounter(&t);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(t.QuadPart) / static_cast<double>(f.QuadPart);
}

// Seconds per pass of `c`, over as many passes as fill a quarter second; a
// negative value when a pass failed.
double TimeCase(const Case &c) {
    // The do-while gives at least one pass, and the clock is read after each. Passes of 0.1 s stop
    // after the third, at 0.3 s, and give 0.3 / 3 = 0.1; a pass longer than a quarter second runs
    // once.
    const double start = Now();
    int passes = 0;
    double elapsed = 0;
    do {
        if (!c.pass()) return -1;
        ++passes;
        elapsed = Now() - start;
    } while (elapsed < 0.25);
    return elapsed / passes;
}

uint8_t *HostBuffer() {
    // Shared by both ways of reading, so neither gains from a different buffer. A chunk may be
    // kStagingBytes at most.
    static std::vector<uint8_t> buffer(kStagingBytes, 1);
    return buffer.data();
}

cipher::CipherContext &ItemContext() {
    static cipher::CipherContext contexts[cipher::kContextCount] = {};
    // Set up on the first call; the static flag keeps the result. A failure ends the program,
    // since the cipher cases cannot run without a schedule.
    static const bool ready = cipher::SetUpContexts(contexts);
    if (!ready) std::abort();
    return contexts[cipher::kItemDataContext];
}

// One pass over the big item through the reader, `chunk` bytes per call.
bool ReaderPass(ImageHandle *image, uint32_t chunk) {
    const ImageOps &ops = Ops();
    const std::string sub = SubType(0);
    // The image stays open between passes and the item is opened afresh, so a pass includes the
    // item's open and close and starts reading at the first byte.
    ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
    uint32_t done = 0;
    while (done < kBigItemBytes) {
        const uint32_t n = std::min(chunk, kBigItemBytes - done);
        // A short read falls through to the close, so the item is released before the pass reports
        // false.
        if (ops.Img_ReadItemData(image, item, HostBuffer(), n) != n) break;
        done += n;
    }
    ops.Img_CloseItem(image, item);
    return done == kBigItemBytes;
}

enum class Anchor { kPlain, kPerBlock, kDecryptBlocks };

// The same bytes with SetFilePointer + ReadFile per call, as the reader
// makes them, into the same buffer, each chunk deciphered in place as
// `anchor` says.
bool ReadFilePass(HANDLE file, uint32_t chunk, Anchor anchor) {
    const cipher::CipherContext &ctx = ItemContext();
    uint8_t *buffer = HostBuffer();
    for (uint32_t done = 0; done < kBigItemBytes; done += chunk) {
        const uint32_t n = std::min(chunk, kBigItemBytes - done);
        // With no pointer for the high half, SetFilePointer takes the distance as a signed 32-bit
        // number and returns the new position, which must equal `where`. The item therefore has to
        // lie below 2 GiB in the file.
        const DWORD where = kBigItemOffset + done;
        if (SetFilePointer(file, static_cast<LONG>(where), nullptr, FILE_BEGIN) != where) return false;
        DWORD got = 0;
        // ReadFile also succeeds when it meets the end of the file with fewer bytes, hence the
        // check of `got`.
        if (!ReadFile(file, buffer, n, &got, nullptr) || got != n) return false;
        // Deciphers in place, 16 bytes at a time; n has to be a multiple of 16, as the chunk sizes
        // used in main and the remainder of 6 MiB are.
        if (anchor == Anchor::kPerBlock)
            for (uint32_t at = 0; at < n; at += 16) ctx.decrypt(ctx.schedule, buffer + at, buffer + at);
        if (anchor == Anchor::kDecryptBlocks) cipher::DecryptBlocks(ctx, buffer, buffer, n / 16);
    }
    return true;
}

// 10485760 becomes 10MiB and 4096 becomes 4KiB. Cases and ratios both build their names with it,
// which keeps them matching.
std::string ChunkName(uint32_t chunk) {
    return chunk >= (1u << 20) ? std::to_string(chunk >> 20) + "MiB" : std::to_string(chunk >> 10) + "KiB";
}

} // namespace

int main(int argc, char **argv) {
    // atoi gives 0 for text that is not a number, and the maximum turns that and negative values
    // into one round.
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const ImageOps &ops = Ops();

    // The cipher on 10 MiB (the reader's chunk) and on 64 MiB, each kernel
    // of both directions forced and through the dispatchers, on the same
    // bytes.
    std::vector<uint8_t> in(kCipherBytes), out(kCipherBytes, 0);
    FillPlain(1, in.data(), in.size()); // any bytes will do as ciphertext
    const cipher::CipherContext &ctx = ItemContext();
    std::vector<Case> cases;
    // The encryption kernels fit the decryption kernels' type, which lets one table and one loop
    // serve both. A null runsHere means no processor check.
    const struct {
        const char *name;
        cipher::BlocksKernel run;
        bool (*runsHere)();
    } kernels[] = {
        {"avx512", cipher::DecryptBlocksAvx512, cipher::CpuHasAvx512},
        {"avx2", cipher::DecryptBlocksAvx2, cipher::CpuHasAvx2},
        {"scalar4", cipher::DecryptBlocksScalar4, nullptr},
        {"encrypt_avx512", cipher::EncryptBlocksAvx512, cipher::CpuHasAvx512},
        {"encrypt_avx2", cipher::EncryptBlocksAvx2, cipher::CpuHasAvx2},
        {"encrypt_scalar4", cipher::EncryptBlocksScalar4, nullptr},
    };
    // The explicit size_t gives both elements the same type, which a loop over a braced list
    // requires.
    for (size_t bytes : {size_t{kStagingBytes}, kCipherBytes}) {
        const std::string c = "cipher/" + ChunkName(static_cast<uint32_t>(bytes)) + "/";
        const size_t blocks = bytes / 16;
        // `blocks` is copied because it ends with this pass of the loop, while the case runs much
        // later; ctx, in and out last until main ends and are captured by reference.
        cases.push_back({c + "per_block", double(bytes), [&, blocks] {
                             for (size_t i = 0; i < blocks; ++i) ctx.decrypt(ctx.schedule, &in[16 * i], &out[16 * i]);
                             return true;
                         }});
        cases.push_back({c + "dispatch", double(bytes),
                         [&, blocks] { return cipher::DecryptBlocks(ctx, in.data(), out.data(), blocks) == 0; }});
        cases.push_back({c + "encrypt_per_block", double(bytes), [&, blocks] {
                             for (size_t i = 0; i < blocks; ++i) cipher::encrypt(ctx.schedule, &in[16 * i], &out[16 * i]);
                             return true;
                         }});
        cases.push_back({c + "encrypt_dispatch", double(bytes), [&, blocks] {
                             return cipher::EncryptBlocks(ctx.schedule, in.data(), out.data(), blocks) == 0;
                         }});
        for (const auto &k : kernels) {
            if (k.runsHere != nullptr && !k.runsHere()) continue;
            const cipher::BlocksKernel run = k.run;
            cases.push_back({c + k.name, double(bytes), [&, run, blocks] {
                                 run(ctx.schedule, in.data(), out.data(), blocks);
                                 return true;
                             }});
        }
    }

    // The 256 MiB item, each form opened once by the reader and once by hand.
    ImageHandle *images[2] = {};
    HANDLE files[2] = {};
    // Index 0 is the plain container and 1 the enciphered one. The lambdas below copy these
    // arrays, so both must be filled before the cases are added.
    for (int enciphered = 0; enciphered < 2; ++enciphered) {
        const std::string &path = BigContainer(enciphered != 0);
        WarmFile(path);
        images[enciphered] = ops.Img_Open(path.c_str());
        files[enciphered] = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
        if (images[enciphered] == nullptr || files[enciphered] == INVALID_HANDLE_VALUE) {
            std::cerr << "cannot open " << path << "\n";
            return 1;
        }
    }
    for (uint32_t chunk : {kStagingBytes, 64u << 10, 4u << 10}) {
        const std::string c = ChunkName(chunk);
        const double bytes = kBigItemBytes;
        cases.push_back({"enciphered/" + c + "/reader", bytes, [=] { return ReaderPass(images[1], chunk); }});
        cases.push_back({"enciphered/" + c + "/ReadFile+per_block", bytes,
                         [=] { return ReadFilePass(files[1], chunk, Anchor::kPerBlock); }});
        cases.push_back({"enciphered/" + c + "/ReadFile+DecryptBlocks", bytes,
                         [=] { return ReadFilePass(files[1], chunk, Anchor::kDecryptBlocks); }});
        cases.push_back({"plain/" + c + "/reader", bytes, [=] { return ReaderPass(images[0], chunk); }});
        cases.push_back({"plain/" + c + "/ReadFile", bytes, [=] { return ReadFilePass(files[0], chunk, Anchor::kPlain); }});
    }

    // Opening images and finding their last record.
    const uint32_t counts[] = {1, 1000, 100000};
    std::vector<ImageHandle *> tables;
    for (uint32_t n : counts) {
        for (bool enciphered : {false, true}) {
            // A string of its own, which [=] copies into the case, since this variable is gone
            // when the case runs.
            const std::string path = TableContainer(enciphered, n);
            WarmFile(path);
            cases.push_back({std::string(enciphered ? "open/enciphered/" : "open/plain/") + std::to_string(n), 0, [=] {
                                 ImageHandle *image = ops.Img_Open(path.c_str());
                                 ops.Img_Close(image);
                                 return image != nullptr;
                             }});
        }
        ImageHandle *image = ops.Img_Open(TableContainer(false, n).c_str());
        tables.push_back(image);
        const std::string sub = SubType(n - 1);
        cases.push_back({"lookup_last/" + std::to_string(n), 0, [=, &ops] {
                             ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
                             ops.Img_CloseItem(image, item);
                             return item != nullptr;
                         }});
    }

    // Filtering comes after the containers have been opened, so it saves timing and not set-up. A
    // ratio needs both of its names to pass: the filter open/plain leaves the plain / enciphered
    // row without one side.
    if (argc > 2) {
        const std::string filter = argv[2];
        std::erase_if(cases, [&](const Case &c) { return c.name.find(filter) == std::string::npos; });
    }
    Summary summary;
    // The fixed seed repeats the same sequence of orders from run to run for the same list of
    // cases. Shuffling anew each round keeps a slow drift of the machine from falling on the same
    // cases every time.
    std::mt19937 shuffle(12345);
    for (int round = 0; round < rounds; ++round) {
        std::shuffle(cases.begin(), cases.end(), shuffle);
        for (const Case &c : cases) {
            const double seconds = TimeCase(c);
            if (seconds < 0) {
                std::cerr << c.name << ": a pass failed\n";
                return 1;
            }
            summary.Add(c.name, seconds, c.bytes);
        }
        std::cerr << "round " << round + 1 << " of " << rounds << " done\n";
    }

    summary.PrintTimes(std::cout);
    // A row names the case measured, then its reference, then the least ratio wanted. The ratio is
    // the reference's time over the measured one's: 25.0 asks the dispatcher to be 25 times as
    // fast as the per-block loop.
    std::vector<Ratio> ratios;
    for (size_t bytes : {size_t{kStagingBytes}, kCipherBytes}) {
        const std::string size = ChunkName(static_cast<uint32_t>(bytes));
        const std::string c = "cipher/" + size + "/";
        ratios.push_back({"DecryptBlocks (dispatcher) " + size + " / per-block decrypt", c + "dispatch",
                          c + "per_block", 25.0});
        ratios.push_back({"AVX-512 kernel " + size + " / per-block decrypt", c + "avx512", c + "per_block"});
        ratios.push_back({"AVX2 kernel " + size + " / per-block decrypt", c + "avx2", c + "per_block"});
        ratios.push_back({"scalar-4 kernel " + size + " / per-block decrypt", c + "scalar4", c + "per_block"});
    }
    for (size_t bytes : {size_t{kStagingBytes}, kCipherBytes}) {
        const std::string size = ChunkName(static_cast<uint32_t>(bytes));
        const std::string c = "cipher/" + size + "/";
        ratios.push_back({"EncryptBlocks / DecryptBlocks (dispatchers) " + size + ", within 1.1x",
                          c + "encrypt_dispatch", c + "dispatch", bytes == kStagingBytes ? 1 / 1.1 : 0.0});
        ratios.push_back({"AVX-512 encrypt / decrypt kernel " + size, c + "encrypt_avx512", c + "avx512"});
        ratios.push_back({"AVX2 encrypt / decrypt kernel " + size, c + "encrypt_avx2", c + "avx2"});
        ratios.push_back({"scalar-4 encrypt / decrypt kernel " + size, c + "encrypt_scalar4", c + "scalar4"});
        ratios.push_back({"EncryptBlocks (dispatcher) " + size + " / per-block encrypt", c + "encrypt_dispatch",
                          c + "encrypt_per_block"});
    }
    // Targets of the reads: (enciphered against ReadFile + DecryptBlocks,
    // plain against ReadFile) per call size; 0 for none.
    struct ReadTargets {
        uint32_t chunk;
        double enciphered, plain;
    };
    // 0.5 lets the reader take twice as long as the loop in ReadFilePass, 0.97 about 1.03 times as
    // long.
    for (const ReadTargets t : {ReadTargets{kStagingBytes, 0.9, 0.97}, ReadTargets{64u << 10, 0, 0.8},
                                ReadTargets{4u << 10, 0.5, 0.5}}) {
        const std::string c = ChunkName(t.chunk);
        ratios.push_back({"ReadItemData enciphered " + c + " / (ReadFile + per-block decrypt)",
                          "enciphered/" + c + "/reader", "enciphered/" + c + "/ReadFile+per_block"});
        ratios.push_back({"ReadItemData enciphered " + c + " / (ReadFile + DecryptBlocks)",
                          "enciphered/" + c + "/reader", "enciphered/" + c + "/ReadFile+DecryptBlocks", t.enciphered});
        ratios.push_back({"ReadItemData plain " + c + " / ReadFile", "plain/" + c + "/reader",
                          "plain/" + c + "/ReadFile", t.plain});
    }
    // 0.8 is 1 / 1.25: the enciphered open may take 1.25 times as long as the plain one.
    ratios.push_back({"Img_Open + Img_Close 100000 records: plain / enciphered", "open/enciphered/100000",
                      "open/plain/100000", 0.8});
    // The counts 1, 1000 and 100000 are those the open and lookup cases were made with and have to
    // change together with `counts`.
    summary.PrintRatios(std::cout, ratios,
                        {{"Img_Open + Img_Close, plain", "open/plain", 1, 1000, 100000},
                         {"Img_Open + Img_Close, enciphered", "open/enciphered", 1, 1000, 100000},
                         {"Img_OpenItem of the last record", "lookup_last", 1, 1000, 100000}});

    // Closed after the last pass, since the lookup and read cases use these handles until then.
    for (ImageHandle *image : tables) ops.Img_Close(image);
    for (int i = 0; i < 2; ++i) {
        ops.Img_Close(images[i]);
        CloseHandle(files[i]);
    }
    return 0;
}
