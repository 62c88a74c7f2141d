// The benchmark suite (Linux): the RC6 kernels of both directions, each
// forced and through the dispatcher, against Crypto++ on 10 MiB and 64 MiB,
// and encryption against decryption of the same data; reading a
// 256 MiB item through the reader against read() with or without Crypto++,
// the linear costs of opening an image and of looking up its last record; and
// the archive library's reads, threads and open beside them (archive_bench.h).
// Ends with the table of ratios; scripts/bench.sh runs it with repetitions.
#include <benchmark/benchmark.h>
#include <cryptopp/modes.h>
#include <cryptopp/rc6.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "cipher/blocks.h"
#include "cipher/blocks_x86.h"
#include "cipher/context.h"
#include "archive_bench.h"
#include "cipher/encrypt.h"
#include "cipher/encrypt_x86.h"
#include "cipher/rc6.h"
#include "fixture.h"
#include "summary.h"
#include "support/rc6_encrypt.h"

namespace {

using namespace varnelo;
using namespace varnelo::bench;

// Ratios() and Linears() spell out the counts 1, 1000 and 100000 themselves, and a count becomes
// part of a benchmark's name, as in open/plain/100000, so a count changed here has to change there
// too.
constexpr uint32_t kTableCounts[] = {1, 1000, 100000};

// The item-data context of the library, set up once.
const cipher::CipherContext &ItemContext() {
    // A function-local static: the set-up runs on the first call and the release at program exit.
    // If the constructor throws, the static stays unbuilt and the next call tries again.
    static struct Contexts {
        cipher::CipherContext c[cipher::kContextCount] = {};
        Contexts() {
            if (!cipher::SetUpContexts(c)) throw std::runtime_error("cannot set up the cipher contexts");
        }
        ~Contexts() { cipher::ReleaseContexts(c); }
    } contexts;
    return contexts.c[cipher::kItemDataContext];
}

// The 64 MiB of ciphertext, the plaintext it must give and the output buffer
// (touched before any timing). A run over fewer bytes uses the start of each.
struct CipherData {
    std::vector<uint8_t> in, want, out;

    // The order matters: want is filled first, in becomes a copy of it, and that copy is then
    // enciphered in place. The key has to be the one that ItemContext() holds, or no kernel would
    // turn in back into want.
    CipherData() : in(kCipherBytes), want(kCipherBytes), out(kCipherBytes, 0) {
        FillPlain(0, want.data(), want.size());
        in = want;
        testing::Rc6Encryptor(testing::FormatKey(testing::kItemDataRegion), testing::kFormatKeyBytes)
            .encrypt_blocks(in.data(), in.size());
    }
    const cipher::CipherContext &context() const { return ItemContext(); }
};

// Built on the first call, which TimeCipher makes before its loop, so filling and enciphering 64
// MiB is not part of a measured time.
CipherData &Data() {
    static CipherData data;
    return data;
}

// The sizes the cipher is timed on: the reader's chunk, which stays in the
// processor's caches, and a buffer that does not.
constexpr size_t kCipherSizes[] = {kStagingBytes, kCipherBytes};

// The direction selects just the expected buffer and the error text; the function passed to
// TimeCipher has to read the matching input itself, d.in for kDecrypt and d.want for kEncrypt.
enum class Direction { kDecrypt, kEncrypt };

// Runs `run` over the first `bytes` of the buffers per iteration and checks
// the result once: deciphering d.in into d.out must give d.want, and
// enciphering d.want into d.out must give d.in.
template <typename F>
void TimeCipher(benchmark::State &state, size_t bytes, F run, Direction direction = Direction::kDecrypt) {
    CipherData &d = Data();
    // The cipher benchmarks share d.out, so without this a kernel that wrote nothing could pass
    // the check on the correct bytes left by the one before it.
    std::memset(d.out.data(), 0, d.out.size());
    const size_t blocks = bytes / cipher::kBlockBytes;
    for (auto _ : state) {
        run(d, blocks);
        // Tells the compiler that memory may be read here, so the stores into d.out cannot be
        // dropped.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(bytes));
    // The comparison sits after the loop and costs no measured time. It sees the result of the
    // last iteration, and just the first `bytes` bytes, because a 10 MiB run leaves the rest of
    // d.out at zero. A mismatch marks the run as an error, which keeps its time out of the
    // summary.
    const std::vector<uint8_t> &expected = direction == Direction::kDecrypt ? d.want : d.in;
    if (!std::equal(d.out.begin(), d.out.begin() + static_cast<std::ptrdiff_t>(bytes), expected.begin()))
        state.SkipWithError(direction == Direction::kDecrypt ? "wrong plaintext" : "wrong ciphertext");
}

// The cipher without batching: one call of the context's decrypt per 16-byte block, block i
// starting at byte 16 * i, so block 3 covers bytes 48 to 63.
void CipherPerBlock(benchmark::State &state, size_t bytes) {
    TimeCipher(state, bytes, [](CipherData &d, size_t blocks) {
        const cipher::CipherContext &ctx = d.context();
        for (size_t i = 0; i < blocks; ++i)
            ctx.decrypt(ctx.schedule, d.in.data() + 16 * i, d.out.data() + 16 * i);
    });
}

void CipherDispatch(benchmark::State &state, size_t bytes) {
    TimeCipher(state, bytes, [](CipherData &d, size_t blocks) {
        cipher::DecryptBlocks(d.context(), d.in.data(), d.out.data(), blocks);
    });
}

// One kernel forced, or skipped when the processor lacks what it needs.
void CipherKernel(benchmark::State &state, size_t bytes, cipher::BlocksKernel kernel, bool (*runsHere)()) {
    // A null runsHere stands for a kernel that needs no processor check. The return has to come
    // before TimeCipher, since executing instructions the processor lacks would end the program.
    // The skipped run counts as an error, so RatioReporter records no time for it.
    if (runsHere != nullptr && !runsHere()) {
        state.SkipWithError("this processor cannot run the kernel");
        return;
    }
    TimeCipher(state, bytes, [kernel](CipherData &d, size_t blocks) {
        kernel(d.context().schedule, d.in.data(), d.out.data(), blocks);
    });
}

void CipherCryptopp(benchmark::State &state, size_t bytes) {
    // Built outside the loop, so the key set-up is not timed. ECB carries nothing from one call to
    // the next, which lets the same object decipher the same bytes on each iteration.
    CryptoPP::ECB_Mode<CryptoPP::RC6>::Decryption dec(testing::FormatKey(testing::kItemDataRegion),
                                                       testing::kFormatKeyBytes);
    // ProcessData takes the output pointer first, the reverse of the kernels, and a length in
    // bytes, hence blocks * 16.
    TimeCipher(state, bytes,
               [&dec](CipherData &d, size_t blocks) { dec.ProcessData(d.out.data(), d.in.data(), blocks * 16); });
}

// The input is d.want, the plaintext, and the output again d.out; kEncrypt makes TimeCipher
// compare it with d.in.
void EncryptDispatch(benchmark::State &state, size_t bytes) {
    TimeCipher(
        state, bytes,
        [](CipherData &d, size_t blocks) {
            cipher::EncryptBlocks(d.context().schedule, d.want.data(), d.out.data(), blocks);
        },
        Direction::kEncrypt);
}

// One encryption kernel forced, or skipped when the processor lacks what it
// needs.
void EncryptForced(benchmark::State &state, size_t bytes, cipher::EncryptKernel kernel, bool (*runsHere)()) {
    if (runsHere != nullptr && !runsHere()) {
        state.SkipWithError("this processor cannot run the kernel");
        return;
    }
    TimeCipher(
        state, bytes,
        [kernel](CipherData &d, size_t blocks) { kernel(d.context().schedule, d.want.data(), d.out.data(), blocks); },
        Direction::kEncrypt);
}

void EncryptCryptopp(benchmark::State &state, size_t bytes) {
    CryptoPP::ECB_Mode<CryptoPP::RC6>::Encryption enc(testing::FormatKey(testing::kItemDataRegion),
                                                       testing::kFormatKeyBytes);
    TimeCipher(
        state, bytes,
        [&enc](CipherData &d, size_t blocks) { enc.ProcessData(d.out.data(), d.want.data(), blocks * 16); },
        Direction::kEncrypt);
}

// The host's buffer: room for the largest read, touched once.
std::vector<uint8_t> &HostBuffer() {
    // The chunk sizes in Register() go up to kStagingBytes; a larger one would run past the end of
    // this buffer.
    static std::vector<uint8_t> buffer(kStagingBytes, 1);
    return buffer;
}

// Reads the big item through the reader, `chunk` bytes per call, once per
// iteration.
void ReadThroughReader(benchmark::State &state, bool enciphered, uint32_t chunk) {
    const std::string &path = BigContainer(enciphered);
    WarmFile(path);
    const ImageOps &ops = Ops();
    // Opened once for all iterations: the timed loop covers opening the item, reading it and
    // closing it, but not Img_Open.
    ImageHandle *image = ops.Img_Open(path.c_str());
    if (image == nullptr) {
        state.SkipWithError("Img_Open failed");
        return;
    }
    const std::string sub = SubType(0);
    uint8_t *buffer = HostBuffer().data();
    for (auto _ : state) {
        // No offset is passed to Img_ReadItemData, so the position goes with the item, and a new
        // handle per iteration starts again at the first byte.
        ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
        uint32_t done = 0;
        while (done < kBigItemBytes) {
            // The last call may be shorter: 256 MiB in chunks of 10 MiB takes 25 full calls and
            // one of 6 MiB, while chunks of 4 KiB take 65536 calls.
            const uint32_t n = std::min(chunk, kBigItemBytes - done);
            // Fewer bytes than asked for ends the loop with `done` short of the item size, and the
            // check below reports it once the item has been closed.
            if (ops.Img_ReadItemData(image, item, buffer, n) != n) break;
            done += n;
            benchmark::ClobberMemory();
        }
        ops.Img_CloseItem(image, item);
        if (done != kBigItemBytes) {
            // SkipWithError does not leave the loop by itself, so the break is needed; the image
            // is still closed below.
            state.SkipWithError("short read");
            break;
        }
    }
    ops.Img_Close(image);
    // The cast makes the product 64 bits wide; 16 iterations of 256 MiB already reach 2^32 bytes.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigItemBytes);
}

enum class Anchor { kPlain, kCryptopp, kDecryptBlocks };

// The same bytes with read() into the same buffer, `chunk` bytes per call,
// each chunk then deciphered in place as `anchor` says.
void ReadWithSyscall(benchmark::State &state, bool enciphered, uint32_t chunk, Anchor anchor) {
    const std::string &path = BigContainer(enciphered);
    WarmFile(path);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        state.SkipWithError("cannot open the container");
        return;
    }
    // Both ciphers are prepared ahead of the loop whatever the anchor, so neither set-up is timed.
    CryptoPP::ECB_Mode<CryptoPP::RC6>::Decryption dec(testing::FormatKey(testing::kItemDataRegion),
                                                       testing::kFormatKeyBytes);
    const cipher::CipherContext &ctx = ItemContext();
    uint8_t *buffer = HostBuffer().data();
    for (auto _ : state) {
        // One seek per iteration; the reads then follow each other through the file position
        // alone. lseek returns the resulting offset, so anything but the item's start stops the
        // iteration before its first read.
        bool good = ::lseek(fd, kBigItemOffset, SEEK_SET) == kBigItemOffset;
        // `done` may step past the end: after 26 chunks of 10 MiB it stands at 260 MiB, which ends
        // the loop just as 256 MiB would.
        for (uint32_t done = 0; good && done < kBigItemBytes; done += chunk) {
            const uint32_t n = std::min(chunk, kBigItemBytes - done);
            // A read that returns fewer bytes counts as a failure, not as a reason to ask again.
            // The cast to a signed type keeps the error result of -1 comparable with n.
            good = ::read(fd, buffer, n) == static_cast<ssize_t>(n);
            // Input and output are the same buffer. n has to be a multiple of 16 for n / 16 to
            // cover it, as the three chunk sizes and the 6 MiB remainder are.
            if (anchor == Anchor::kCryptopp) dec.ProcessData(buffer, buffer, n);
            if (anchor == Anchor::kDecryptBlocks) cipher::DecryptBlocks(ctx, buffer, buffer, n / 16);
            benchmark::ClobberMemory();
        }
        if (!good) {
            state.SkipWithError("short read");
            break;
        }
    }
    ::close(fd);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBigItemBytes);
}

void OpenImage(benchmark::State &state, bool enciphered) {
    // The count comes from the Arg(n) given in Register(). The container is fetched before the
    // loop, which then times one open and one close per iteration.
    const auto count = static_cast<uint32_t>(state.range(0));
    const std::string &path = TableContainer(enciphered, count);
    WarmFile(path);
    const ImageOps &ops = Ops();
    for (auto _ : state) {
        ImageHandle *image = ops.Img_Open(path.c_str());
        if (image == nullptr) {
            state.SkipWithError("Img_Open failed");
            break;
        }
        ops.Img_Close(image);
    }
    // Gives the fit asked for with Complexity(oN) the size to set the times against.
    state.SetComplexityN(count);
}

void LookUpLast(benchmark::State &state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const ImageOps &ops = Ops();
    // Opened outside the loop, so the timing covers just the lookup and the closing of the item.
    ImageHandle *image = ops.Img_Open(TableContainer(false, count).c_str());
    if (image == nullptr) {
        state.SkipWithError("Img_Open failed");
        return;
    }
    // Records are numbered from 0, so of 100000 the last is SubType(99999). The count must be at
    // least 1, or the subtraction would wrap around.
    const std::string sub = SubType(count - 1);
    for (auto _ : state) {
        ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
        if (item == nullptr) {
            state.SkipWithError("the last record was not found");
            break;
        }
        ops.Img_CloseItem(image, item);
    }
    ops.Img_Close(image);
    state.SetComplexityN(count);
}

// Sizes from 1 MiB up are given in MiB, smaller ones in KiB, with any remainder cut off: 10485760
// gives 10MiB and 65536 gives 64KiB. Register() and Ratios() both build their names with it, so
// the two stay in step.
std::string ChunkName(uint32_t chunk) {
    return chunk >= (1u << 20) ? std::to_string(chunk >> 20) + "MiB" : std::to_string(chunk >> 10) + "KiB";
}

// The names given here are the keys that Ratios() and Linears() refer to as plain strings. Nothing
// ties them together at compile time, so renaming a benchmark means renaming it there as well.
void Register() {
    for (size_t bytes : kCipherSizes) {
        const std::string size = ChunkName(static_cast<uint32_t>(bytes));
        // `size` may be captured by reference because add is called within this pass of the loop.
        // The lambdas handed to it run later, when the loop is over, so they copy `bytes`.
        auto add = [&size](const char *what, auto fn) {
            benchmark::RegisterBenchmark(("cipher/" + size + "/" + what).c_str(), fn)
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
        };
        add("per_block", [bytes](benchmark::State &s) { CipherPerBlock(s, bytes); });
        add("dispatch", [bytes](benchmark::State &s) { CipherDispatch(s, bytes); });
        add("avx512", [bytes](benchmark::State &s) {
            CipherKernel(s, bytes, cipher::DecryptBlocksAvx512, cipher::CpuHasAvx512);
        });
        add("avx2", [bytes](benchmark::State &s) {
            CipherKernel(s, bytes, cipher::DecryptBlocksAvx2, cipher::CpuHasAvx2);
        });
        add("scalar4", [bytes](benchmark::State &s) { CipherKernel(s, bytes, cipher::DecryptBlocksScalar4, nullptr); });
        add("cryptopp", [bytes](benchmark::State &s) { CipherCryptopp(s, bytes); });
        add("encrypt_dispatch", [bytes](benchmark::State &s) { EncryptDispatch(s, bytes); });
        add("encrypt_avx512", [bytes](benchmark::State &s) {
            EncryptForced(s, bytes, cipher::EncryptBlocksAvx512, cipher::CpuHasAvx512);
        });
        add("encrypt_avx2", [bytes](benchmark::State &s) {
            EncryptForced(s, bytes, cipher::EncryptBlocksAvx2, cipher::CpuHasAvx2);
        });
        add("encrypt_scalar4",
            [bytes](benchmark::State &s) { EncryptForced(s, bytes, cipher::EncryptBlocksScalar4, nullptr); });
        add("cryptopp_encrypt", [bytes](benchmark::State &s) { EncryptCryptopp(s, bytes); });
    }

    // The smaller the chunk, the more of the time goes to the cost per call rather than per byte.
    for (uint32_t chunk : {kStagingBytes, 64u << 10, 4u << 10}) {
        const std::string c = ChunkName(chunk);
        auto add = [](const std::string &name, auto fn) {
            benchmark::RegisterBenchmark(name.c_str(), fn)->Unit(benchmark::kMillisecond)->UseRealTime();
        };
        add("enciphered/" + c + "/reader", [chunk](benchmark::State &s) { ReadThroughReader(s, true, chunk); });
        add("enciphered/" + c + "/read+cryptopp",
            [chunk](benchmark::State &s) { ReadWithSyscall(s, true, chunk, Anchor::kCryptopp); });
        add("enciphered/" + c + "/read+DecryptBlocks",
            [chunk](benchmark::State &s) { ReadWithSyscall(s, true, chunk, Anchor::kDecryptBlocks); });
        add("plain/" + c + "/reader", [chunk](benchmark::State &s) { ReadThroughReader(s, false, chunk); });
        add("plain/" + c + "/read",
            [chunk](benchmark::State &s) { ReadWithSyscall(s, false, chunk, Anchor::kPlain); });
    }

    for (bool enciphered : {false, true}) {
        auto *b = benchmark::RegisterBenchmark(enciphered ? "open/enciphered" : "open/plain",
                                               [enciphered](benchmark::State &s) { OpenImage(s, enciphered); });
        // Each Arg makes a run of its own, and its value follows the name after a slash:
        // open/plain/1, open/plain/1000, open/plain/100000.
        for (uint32_t n : kTableCounts) b->Arg(n);
        b->Unit(benchmark::kMicrosecond)->UseRealTime()->Complexity(benchmark::oN);
    }
    auto *lookup = benchmark::RegisterBenchmark("lookup_last", LookUpLast);
    for (uint32_t n : kTableCounts) lookup->Arg(n);
    lookup->Unit(benchmark::kMicrosecond)->UseRealTime()->Complexity(benchmark::oN);
}

// A row holds a label, the benchmark measured, its reference and the target, where 0 sets none.
// The ratio is the reference's time over the measured one's, so larger is better: the 0.8 on
// Img_Open further down is 1 / 1.25.
std::vector<Ratio> Ratios() {
    std::vector<Ratio> rows;
    for (size_t bytes : kCipherSizes) {
        const std::string size = ChunkName(static_cast<uint32_t>(bytes));
        const bool chunk = bytes == kStagingBytes;
        const std::string c = "cipher/" + size + "/";
        rows.push_back({"DecryptBlocks (dispatcher) " + size + " / Crypto++ ECB", c + "dispatch", c + "cryptopp",
                        chunk ? 25.0 : 20.0});
        rows.push_back({"AVX-512 kernel " + size + " / Crypto++ ECB", c + "avx512", c + "cryptopp"});
        rows.push_back({"AVX2 kernel " + size + " / Crypto++ ECB", c + "avx2", c + "cryptopp", chunk ? 7.6 : 0.0});
        rows.push_back({"scalar-4 kernel " + size + " / Crypto++ ECB", c + "scalar4", c + "cryptopp", chunk ? 2.0 : 0.0});
        rows.push_back({"per-block decrypt " + size + " / Crypto++ ECB", c + "per_block", c + "cryptopp"});
    }
    // Encryption of the same data: EncryptBlocks within 1.1x of the time of
    // DecryptBlocks, and both against Crypto++'s ECB encryption.
    for (size_t bytes : kCipherSizes) {
        const std::string size = ChunkName(static_cast<uint32_t>(bytes));
        const bool chunk = bytes == kStagingBytes;
        const std::string c = "cipher/" + size + "/";
        // If decryption takes 10 ms, encryption may take 11 ms: 10 / 11 is about 0.909, which is 1
        // / 1.1.
        rows.push_back({"EncryptBlocks / DecryptBlocks (dispatchers) " + size + ", within 1.1x", c + "encrypt_dispatch",
                        c + "dispatch", chunk ? 1 / 1.1 : 0.0});
        rows.push_back({"AVX-512 encrypt / decrypt kernel " + size, c + "encrypt_avx512", c + "avx512"});
        rows.push_back({"AVX2 encrypt / decrypt kernel " + size, c + "encrypt_avx2", c + "avx2"});
        rows.push_back({"scalar-4 encrypt / decrypt kernel " + size, c + "encrypt_scalar4", c + "scalar4"});
        rows.push_back({"EncryptBlocks (dispatcher) " + size + " / Crypto++ ECB encryption", c + "encrypt_dispatch",
                        c + "cryptopp_encrypt"});
        rows.push_back({"DecryptBlocks (dispatcher) " + size + " / Crypto++ ECB encryption", c + "dispatch",
                        c + "cryptopp_encrypt"});
        rows.push_back({"AVX-512 encrypt kernel " + size + " / Crypto++ ECB encryption", c + "encrypt_avx512",
                        c + "cryptopp_encrypt"});
        rows.push_back({"AVX2 encrypt kernel " + size + " / Crypto++ ECB encryption", c + "encrypt_avx2",
                        c + "cryptopp_encrypt"});
        rows.push_back({"scalar-4 encrypt kernel " + size + " / Crypto++ ECB encryption", c + "encrypt_scalar4",
                        c + "cryptopp_encrypt"});
    }
    // Targets of the reads against read() (+ DecryptBlocks) per call size:
    // plain 4 KiB at 0.9x, the others no worse than with a seek per call.
    struct ReadTargets {
        uint32_t chunk;
        // Least ratios for this call size, 0 for none. `enciphered` applies to the row against
        // read + DecryptBlocks; the Crypto++ row has a target of its own, at the 10 MiB size
        // alone.
        double enciphered, plain;
    };
    // A target of 0.95 lets the reader take 1 / 0.95, about 1.05 times, as long as bare read().
    for (const ReadTargets t : {ReadTargets{kStagingBytes, 0, 0.95}, ReadTargets{64u << 10, 0, 0.94},
                                ReadTargets{4u << 10, 0.9, 0.9}}) {
        const std::string c = ChunkName(t.chunk);
        const bool big = t.chunk == kStagingBytes;
        rows.push_back({"ReadItemData enciphered " + c + " / (read + Crypto++)", "enciphered/" + c + "/reader",
                        "enciphered/" + c + "/read+cryptopp", big ? 15.0 : 0.0});
        rows.push_back({"ReadItemData enciphered " + c + " / (read + DecryptBlocks)", "enciphered/" + c + "/reader",
                        "enciphered/" + c + "/read+DecryptBlocks", t.enciphered});
        rows.push_back({"ReadItemData plain " + c + " / read", "plain/" + c + "/reader", "plain/" + c + "/read",
                        t.plain});
    }
    // Within 1.25x: the enciphered open takes at most 1.25 times the plain one.
    rows.push_back({"Img_Open + Img_Close 100000 records: plain / enciphered", "open/enciphered/100000",
                    "open/plain/100000", 0.8});
    for (const Ratio &r : ArchiveRatios()) rows.push_back(r);
    return rows;
}

std::vector<Linear> Linears() {
    // The name stops before the count, since each entry lists the counts itself; they are the
    // values of kTableCounts.
    std::vector<Linear> rows = {{"Img_Open + Img_Close, plain", "open/plain", 1, 1000, 100000},
                                {"Img_Open + Img_Close, enciphered", "open/enciphered", 1, 1000, 100000},
                                {"Img_OpenItem of the last record", "lookup_last", 1, 1000, 100000}};
    for (const Linear &l : ArchiveLinears()) rows.push_back(l);
    return rows;
}

// The console output, and every repetition's time kept for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            // Means, medians and the fitted complexity arrive as aggregate runs and must not be
            // counted as measurements. Runs marked by SkipWithError have no usable time, and zero
            // iterations would make the division below divide by zero.
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            // Put together from its parts because the library's full name also carries suffixes
            // such as /real_time, which the names in Ratios() do not have. open/plain with the
            // argument 100000 becomes open/plain/100000.
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            const auto bytes = run.counters.find("bytes_per_second");
            // The accumulated time covers the whole run: 2 s over 100 iterations are 0.02 s each.
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
            // The counter is a rate, so multiplying by the seconds per iteration gives back the
            // bytes: 2000 MiB/s times 0.005 s is 10 MiB. This relies on UseRealTime, which bases
            // the rate on the same clock. Benchmarks without a byte count, such as open/plain, get
            // 0.
            summary_.Add(name, seconds, bytes == run.counters.end() ? 0 : bytes->second.value * seconds);
        }
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        std::ostream &out = GetOutputStream();
        summary_.PrintTimes(out);
        summary_.PrintRatios(out, Ratios(), Linears());
        out.flush();
    }

  private:
    Summary summary_;
};

} // namespace

int main(int argc, char **argv) {
    // Initialize takes the flags it knows out of argv, so whatever the next line still finds there
    // is unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        // Both sets have to be registered before RunSpecifiedBenchmarks, which runs what it finds
        // registered.
        Register();
        RegisterArchive();
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const std::exception &e) {
        std::cerr << "varnelo_bench: " << e.what() << "\n";
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
