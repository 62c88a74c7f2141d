// Runs of blocks: every kernel against the published vectors, the test
// encryptor and the one-block decrypt, on every tail and group remainder,
// unaligned and in place; the dispatcher's handling of other decrypt
// operations and of missing arguments.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "cipher/blocks.h"
#include "cipher/context.h"
#include "cipher/rc6.h"
#include "support/rc6_encrypt.h"
#include "support/rc6_vectors.h"
#include "unit/block_buffers.h"
#include "unit/kernel_checks.h"
#include "unit/kernels.h"

namespace {

namespace cipher = varnelo::cipher;
using varnelo::testing::FormatKey;
using varnelo::testing::kGuard;
using varnelo::testing::kFormatKeyBytes;
using varnelo::testing::kItemDataRegion;
using varnelo::testing::MakeSchedule;
using varnelo::testing::Rc6Encryptor;
using varnelo::testing::Rc6Vector;
using varnelo::testing::RandomBytes;
using varnelo::testing::Schedule;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = cipher::kBlockBytes;

// The one-block operation, block after block: what every kernel must match
// (the key is that of the schedule).
Bytes DecryptOneByOne(const Bytes &, const uint32_t *schedule, const Bytes &in) {
    Bytes out(in.size());
    for (size_t i = 0; i < in.size(); i += kBlock) {
        EXPECT_EQ(cipher::decrypt(schedule, in.data() + i, out.data() + i), 0);
    }
    return out;
}

// --- Every kernel ------------------------------------------------------------

using varnelo::testing::KernelUnderTest;

// DecryptBlocks on a context holding the library's own operations.
void ThroughDispatcher(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    const cipher::CipherContext ctx{const_cast<uint32_t *>(schedule), cipher::setup, cipher::decrypt,
                                    cipher::release};
    EXPECT_EQ(cipher::DecryptBlocks(ctx, in, out, count), 0);
}

// The portable kernel, this build's kernels for particular processors, and
// the dispatcher.
std::vector<KernelUnderTest> AllKernels() {
    std::vector<KernelUnderTest> kernels = {{"Scalar4", cipher::DecryptBlocksScalar4, nullptr, nullptr}};
    for (const KernelUnderTest &k : varnelo::testing::ProcessorKernels()) kernels.push_back(k);
    kernels.push_back({"Dispatcher", ThroughDispatcher, nullptr, nullptr});
    return kernels;
}

class KernelTest : public varnelo::testing::KernelFixture {};

// A run of the published ciphertext deciphers to a run of the plaintext.
TEST_P(KernelTest, PublishedVectorsInEveryPosition) {
    for (const Rc6Vector &v : varnelo::testing::kRc6Vectors) {
        SCOPED_TRACE(std::string("key ") + std::string(v.key));
        const Schedule s = MakeSchedule(Rc6Vector::Bytes(v.key));
        ASSERT_NE(s, nullptr);
        const Bytes cipherBlock = Rc6Vector::Bytes(v.cipher);
        const Bytes plainBlock = Rc6Vector::Bytes(v.plain);
        constexpr size_t kCount = 61; // groups, four-block steps and a tail
        Bytes in, expected;
        for (size_t i = 0; i < kCount; ++i) {
            in.insert(in.end(), cipherBlock.begin(), cipherBlock.end());
            expected.insert(expected.end(), plainBlock.begin(), plainBlock.end());
        }
        Bytes out(in.size(), kGuard);
        Run(s.get(), in.data(), out.data(), kCount);
        EXPECT_EQ(out, expected);
    }
}

// Distinct random blocks under random keys, so that a block landing in the
// wrong lane or the wrong place shows; every count, unaligned input and
// output, and nothing written outside the output.
TEST_P(KernelTest, MatchesOneBlockDecryptOutOfPlace) {
    varnelo::testing::ExpectReferenceOutOfPlace(GetParam().run, 0x5eed0b10, DecryptOneByOne);
}

TEST_P(KernelTest, MatchesOneBlockDecryptInPlace) {
    varnelo::testing::ExpectReferenceInPlace(GetParam().run, 0x5eed0b11, DecryptOneByOne);
}

// Item data enciphered by the test encryptor, which shares no code with the
// library, under the item data key, comes back as it was.
TEST_P(KernelTest, RecoversWhatTheEncryptorEnciphered) {
    std::mt19937 rng(0x5eed0b12);
    const uint8_t *key = FormatKey(kItemDataRegion);
    const Schedule s = MakeSchedule(Bytes(key, key + kFormatKeyBytes));
    ASSERT_NE(s, nullptr);
    const Rc6Encryptor encryptor(key, kFormatKeyBytes);
    constexpr size_t kCount = 1021;
    const Bytes plain = RandomBytes(rng, kCount * kBlock);
    Bytes data = plain;
    encryptor.encrypt_blocks(data.data(), data.size());
    ASSERT_NE(data, plain);
    Run(s.get(), data.data(), data.data(), kCount);
    EXPECT_EQ(data, plain);
}

// Every 16-byte position of the stack modulo 64, on counts that reach each
// kernel's widest loop.
TEST_P(KernelTest, RunsAtEveryStackAlignment) {
    varnelo::testing::ExpectReferenceAtEveryStackAlignment(GetParam().run, 0x5eed0b14, DecryptOneByOne);
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelTest, ::testing::ValuesIn(AllKernels()),
                         [](const ::testing::TestParamInfo<KernelUnderTest> &p) { return std::string(p.param.name); });

// --- The dispatcher ----------------------------------------------------------

// A decrypt operation that is not the library's: it records each call and
// writes the input block with every byte inverted; it fails on call number
// `failAt` (counted from 1) with status 7.
struct Recorder {
    struct Call {
        const uint32_t *schedule;
        const uint8_t *in;
        uint8_t *out;
    };
    static inline std::vector<Call> calls;
    static inline size_t failAt = 0;
    static constexpr int32_t kFailure = 7;

    static int32_t Decrypt(const uint32_t *schedule, const uint8_t *in, uint8_t *out) {
        calls.push_back({schedule, in, out});
        if (calls.size() == failAt) return kFailure;
        uint8_t block[kBlock];
        for (size_t i = 0; i < kBlock; ++i) block[i] = static_cast<uint8_t>(~in[i]);
        std::memcpy(out, block, kBlock);
        return 0;
    }
};

class DispatcherTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Recorder::calls.clear();
        Recorder::failAt = 0;
    }
    uint32_t fakeSchedule[cipher::kScheduleWords] = {};
    cipher::CipherContext recorded{fakeSchedule, cipher::setup, Recorder::Decrypt, cipher::release};
};

TEST_F(DispatcherTest, OtherDecryptIsCalledOncePerBlockInOrder) {
    for (size_t count : {1u, 3u, 8u, 17u, 40u}) {
        SCOPED_TRACE("count " + std::to_string(count));
        Recorder::calls.clear();
        Bytes in(count * kBlock), out(count * kBlock, kGuard);
        for (size_t i = 0; i < in.size(); ++i) in[i] = static_cast<uint8_t>(i);

        EXPECT_EQ(cipher::DecryptBlocks(recorded, in.data(), out.data(), count), 0);
        ASSERT_EQ(Recorder::calls.size(), count);
        for (size_t i = 0; i < count; ++i) {
            EXPECT_EQ(Recorder::calls[i].schedule, fakeSchedule);
            EXPECT_EQ(Recorder::calls[i].in, in.data() + i * kBlock);
            EXPECT_EQ(Recorder::calls[i].out, out.data() + i * kBlock);
        }
        for (size_t i = 0; i < in.size(); ++i) ASSERT_EQ(out[i], static_cast<uint8_t>(~in[i])) << "byte " << i;
    }
}

TEST_F(DispatcherTest, FirstFailureOfOtherDecryptIsReturnedAndStopsTheRun) {
    constexpr size_t kCount = 12;
    Recorder::failAt = 5;
    Bytes in(kCount * kBlock, 0x11), out(kCount * kBlock, kGuard);

    EXPECT_EQ(cipher::DecryptBlocks(recorded, in.data(), out.data(), kCount), Recorder::kFailure);
    EXPECT_EQ(Recorder::calls.size(), 5u);
    const size_t done = 4 * kBlock;
    EXPECT_EQ(Bytes(out.begin(), out.begin() + done), Bytes(done, 0xEE));
    EXPECT_EQ(Bytes(out.begin() + done, out.end()), Bytes(out.size() - done, kGuard));
}

TEST_F(DispatcherTest, NoBlocksIsSuccessWithoutACall) {
    EXPECT_EQ(cipher::DecryptBlocks(recorded, nullptr, nullptr, 0), 0);
    EXPECT_TRUE(Recorder::calls.empty());
}

// A missing input, output, decrypt operation or (for the library's own
// operation) schedule gives 166, leaves the output as it was and calls
// nothing.
TEST_F(DispatcherTest, MissingArgumentGives166AndWritesNothing) {
    std::mt19937 rng(0x5eed0b13);
    const Schedule s = MakeSchedule(RandomBytes(rng, 32));
    ASSERT_NE(s, nullptr);
    const cipher::CipherContext rc6{s.get(), cipher::setup, cipher::decrypt, cipher::release};
    const cipher::CipherContext noSchedule{nullptr, cipher::setup, cipher::decrypt, cipher::release};
    const cipher::CipherContext noDecrypt{s.get(), cipher::setup, nullptr, cipher::release};

    constexpr size_t kCount = 20;
    const Bytes in = RandomBytes(rng, kCount * kBlock);
    Bytes out(in.size(), kGuard);
    const Bytes untouched = out;

    struct Case {
        const char *what;
        const cipher::CipherContext &ctx;
        const uint8_t *in;
        uint8_t *out;
    };
    const Case cases[] = {
        {"null input", rc6, nullptr, out.data()},
        {"null output", rc6, in.data(), nullptr},
        {"null schedule", noSchedule, in.data(), out.data()},
        {"null decrypt", noDecrypt, in.data(), out.data()},
        {"null input, other decrypt", recorded, nullptr, out.data()},
        {"null output, other decrypt", recorded, in.data(), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cipher::DecryptBlocks(c.ctx, c.in, c.out, kCount), cipher::kDecryptNullArgument);
        EXPECT_EQ(out, untouched);
    }
    EXPECT_TRUE(Recorder::calls.empty());
}

} // namespace
