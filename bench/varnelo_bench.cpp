// The benchmark suite (Linux): the RC6 kernels against Crypto++, reading a
// 256 MiB item through the reader against read() with or without Crypto++,
// and the linear costs of opening an image and of looking up its last record.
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
#include "cipher/rc6.h"
#include "fixture.h"
#include "summary.h"
#include "support/rc6_encrypt.h"

namespace {

using namespace varnelo;
using namespace varnelo::bench;

constexpr uint32_t kTableCounts[] = {1, 1000, 100000};

// The item-data context of the library, set up once.
const cipher::CipherContext &ItemContext() {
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
// (touched before any timing).
struct CipherData {
    std::vector<uint8_t> in, want, out;

    CipherData() : in(kCipherBytes), want(kCipherBytes), out(kCipherBytes, 0) {
        FillPlain(0, want.data(), want.size());
        in = want;
        testing::Rc6Encryptor(testing::FormatKey(testing::kItemDataRegion), testing::kFormatKeyBytes)
            .encrypt_blocks(in.data(), in.size());
    }
    const cipher::CipherContext &context() const { return ItemContext(); }
    size_t blocks() const { return in.size() / cipher::kBlockBytes; }
};

CipherData &Data() {
    static CipherData data;
    return data;
}

// Runs `decipher` over the 64 MiB per iteration and checks the result once.
template <typename F>
void TimeCipher(benchmark::State &state, F decipher) {
    CipherData &d = Data();
    std::memset(d.out.data(), 0, d.out.size());
    for (auto _ : state) {
        decipher(d);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kCipherBytes));
    if (d.out != d.want) state.SkipWithError("wrong plaintext");
}

void CipherPerBlock(benchmark::State &state) {
    TimeCipher(state, [](CipherData &d) {
        const cipher::CipherContext &ctx = d.context();
        for (size_t i = 0; i < d.blocks(); ++i)
            ctx.decrypt(ctx.schedule, d.in.data() + 16 * i, d.out.data() + 16 * i);
    });
}

void CipherDispatch(benchmark::State &state) {
    TimeCipher(state, [](CipherData &d) { cipher::DecryptBlocks(d.context(), d.in.data(), d.out.data(), d.blocks()); });
}

void CipherAvx2(benchmark::State &state) {
    if (!cipher::CpuHasAvx2()) {
        state.SkipWithError("no AVX2 on this processor");
        return;
    }
    TimeCipher(state, [](CipherData &d) {
        cipher::DecryptBlocksAvx2(d.context().schedule, d.in.data(), d.out.data(), d.blocks());
    });
}

void CipherScalar4(benchmark::State &state) {
    TimeCipher(state, [](CipherData &d) {
        cipher::DecryptBlocksScalar4(d.context().schedule, d.in.data(), d.out.data(), d.blocks());
    });
}

void CipherCryptopp(benchmark::State &state) {
    CryptoPP::ECB_Mode<CryptoPP::RC6>::Decryption dec(testing::FormatKey(testing::kItemDataRegion),
                                                       testing::kFormatKeyBytes);
    TimeCipher(state, [&dec](CipherData &d) { dec.ProcessData(d.out.data(), d.in.data(), d.in.size()); });
}

// The host's buffer: room for the largest read, touched once.
std::vector<uint8_t> &HostBuffer() {
    static std::vector<uint8_t> buffer(kStagingBytes, 1);
    return buffer;
}

// Reads the big item through the reader, `chunk` bytes per call, once per
// iteration.
void ReadThroughReader(benchmark::State &state, bool enciphered, uint32_t chunk) {
    const std::string &path = BigContainer(enciphered);
    WarmFile(path);
    const ImageOps &ops = Ops();
    ImageHandle *image = ops.Img_Open(path.c_str());
    if (image == nullptr) {
        state.SkipWithError("Img_Open failed");
        return;
    }
    const std::string sub = SubType(0);
    uint8_t *buffer = HostBuffer().data();
    for (auto _ : state) {
        ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
        uint32_t done = 0;
        while (done < kBigItemBytes) {
            const uint32_t n = std::min(chunk, kBigItemBytes - done);
            if (ops.Img_ReadItemData(image, item, buffer, n) != n) break;
            done += n;
            benchmark::ClobberMemory();
        }
        ops.Img_CloseItem(image, item);
        if (done != kBigItemBytes) {
            state.SkipWithError("short read");
            break;
        }
    }
    ops.Img_Close(image);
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
    CryptoPP::ECB_Mode<CryptoPP::RC6>::Decryption dec(testing::FormatKey(testing::kItemDataRegion),
                                                       testing::kFormatKeyBytes);
    const cipher::CipherContext &ctx = ItemContext();
    uint8_t *buffer = HostBuffer().data();
    for (auto _ : state) {
        bool good = ::lseek(fd, kBigItemOffset, SEEK_SET) == kBigItemOffset;
        for (uint32_t done = 0; good && done < kBigItemBytes; done += chunk) {
            const uint32_t n = std::min(chunk, kBigItemBytes - done);
            good = ::read(fd, buffer, n) == static_cast<ssize_t>(n);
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
    state.SetComplexityN(count);
}

void LookUpLast(benchmark::State &state) {
    const auto count = static_cast<uint32_t>(state.range(0));
    const ImageOps &ops = Ops();
    ImageHandle *image = ops.Img_Open(TableContainer(false, count).c_str());
    if (image == nullptr) {
        state.SkipWithError("Img_Open failed");
        return;
    }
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

std::string ChunkName(uint32_t chunk) {
    return chunk >= (1u << 20) ? std::to_string(chunk >> 20) + "MiB" : std::to_string(chunk >> 10) + "KiB";
}

void Register() {
    using Fn = void (*)(benchmark::State &);
    const std::pair<const char *, Fn> ciphers[] = {{"cipher/per_block", CipherPerBlock},
                                                   {"cipher/dispatch", CipherDispatch},
                                                   {"cipher/avx2", CipherAvx2},
                                                   {"cipher/scalar4", CipherScalar4},
                                                   {"cipher/cryptopp", CipherCryptopp}};
    for (const auto &[name, fn] : ciphers)
        benchmark::RegisterBenchmark(name, fn)->Unit(benchmark::kMillisecond)->UseRealTime();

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
        for (uint32_t n : kTableCounts) b->Arg(n);
        b->Unit(benchmark::kMicrosecond)->UseRealTime()->Complexity(benchmark::oN);
    }
    auto *lookup = benchmark::RegisterBenchmark("lookup_last", LookUpLast);
    for (uint32_t n : kTableCounts) lookup->Arg(n);
    lookup->Unit(benchmark::kMicrosecond)->UseRealTime()->Complexity(benchmark::oN);
}

std::vector<Ratio> Ratios() {
    std::vector<Ratio> rows = {
        {"DecryptBlocks (dispatcher) / Crypto++ ECB", "cipher/dispatch", "cipher/cryptopp", 8},
        {"AVX2 kernel / Crypto++ ECB", "cipher/avx2", "cipher/cryptopp", 8},
        {"scalar-4 kernel / Crypto++ ECB", "cipher/scalar4", "cipher/cryptopp", 1.7},
        {"per-block decrypt / Crypto++ ECB", "cipher/per_block", "cipher/cryptopp"},
    };
    for (uint32_t chunk : {kStagingBytes, 64u << 10, 4u << 10}) {
        const std::string c = ChunkName(chunk);
        const bool big = chunk == kStagingBytes;
        rows.push_back({"ReadItemData enciphered " + c + " / (read + Crypto++)", "enciphered/" + c + "/reader",
                        "enciphered/" + c + "/read+cryptopp", big ? 7.0 : 0.0});
        rows.push_back({"ReadItemData enciphered " + c + " / (read + DecryptBlocks)", "enciphered/" + c + "/reader",
                        "enciphered/" + c + "/read+DecryptBlocks"});
        rows.push_back({"ReadItemData plain " + c + " / read", "plain/" + c + "/reader", "plain/" + c + "/read",
                        big ? 0.95 : 0.0});
    }
    return rows;
}

std::vector<Linear> Linears() {
    return {{"Img_Open + Img_Close, plain", "open/plain", 1, 1000, 100000},
            {"Img_Open + Img_Close, enciphered", "open/enciphered", 1, 1000, 100000},
            {"Img_OpenItem of the last record", "lookup_last", 1, 1000, 100000}};
}

// The console output, and every repetition's time kept for the summary.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    RatioReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred || run.iterations == 0) continue;
            std::string name = run.run_name.function_name;
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            const auto bytes = run.counters.find("bytes_per_second");
            const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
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
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    try {
        Register();
        RatioReporter reporter;
        benchmark::RunSpecifiedBenchmarks(&reporter);
    } catch (const std::exception &e) {
        std::cerr << "varnelo_bench: " << e.what() << "\n";
        return 1;
    }
    benchmark::Shutdown();
    return 0;
}
