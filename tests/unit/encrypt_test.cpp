// RC6 encryption: the one-block operation and every kernel against the
// published vectors and the test encryptor (which shares no code with the
// library), on every tail and group remainder, unaligned and in place, and
// undone by the library's DecryptBlocks; missing arguments.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "cipher/blocks.h"
#include "cipher/context.h"
#include "cipher/encrypt.h"
#include "cipher/rc6.h"
#include "support/rc6_encrypt.h"
#include "support/rc6_vectors.h"
#include "unit/block_buffers.h"
#include "unit/encrypt_kernels.h"
#include "unit/kernel_checks.h"

namespace {

namespace cipher = varnelo::cipher;
using varnelo::testing::FormatKey;
using varnelo::testing::GuardedBuffer;
using varnelo::testing::kFormatKeyBytes;
using varnelo::testing::kGuard;
using varnelo::testing::kItemDataRegion;
using varnelo::testing::KernelUnderTest;
using varnelo::testing::MakeSchedule;
using varnelo::testing::RandomBytes;
using varnelo::testing::Rc6Encryptor;
using varnelo::testing::Rc6Vector;
using varnelo::testing::Schedule;
using Bytes = std::vector<uint8_t>;

constexpr size_t kBlock = cipher::kBlockBytes;

// What every kernel must give: the test encryptor's blocks (the schedule is
// that of the key).
Bytes ReferenceEncrypt(const Bytes &key, const uint32_t *, const Bytes &plain) {
    Bytes out = plain;
    if (!out.empty()) Rc6Encryptor(key.data(), key.size()).encrypt_blocks(out.data(), out.size());
    return out;
}

Bytes Repeated(const Bytes &block, size_t count) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) out.insert(out.end(), block.begin(), block.end());
    return out;
}

// --- Every kernel ------------------------------------------------------------

// The one-block encrypt, block after block.
void OneByOne(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(cipher::encrypt(schedule, in + i * kBlock, out + i * kBlock), 0);
}

// EncryptBlocks, with the kernel it chooses for this processor.
void ThroughDispatcher(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    EXPECT_EQ(cipher::EncryptBlocks(schedule, in, out, count), 0);
}

std::vector<KernelUnderTest> AllKernels() {
    std::vector<KernelUnderTest> kernels = {{"OneBlock", OneByOne, nullptr, nullptr},
                                            {"Scalar4", cipher::EncryptBlocksScalar4, nullptr, nullptr}};
    for (const KernelUnderTest &k : varnelo::testing::ProcessorEncryptKernels()) kernels.push_back(k);
    kernels.push_back({"Dispatcher", ThroughDispatcher, nullptr, nullptr});
    return kernels;
}

class EncryptKernelTest : public varnelo::testing::KernelFixture {};

// A run of the published plaintext enciphers to a run of the ciphertext,
// out of place and aligned, and in place 16 bytes past a 64-byte boundary
// (where the AVX-512 kernel does three blocks first).
TEST_P(EncryptKernelTest, PublishedVectorsInEveryPosition) {
    struct Case {
        size_t count;
        size_t offset;
        bool inPlace;
    };
    for (const Rc6Vector &v : varnelo::testing::kRc6Vectors) {
        const Schedule s = MakeSchedule(Rc6Vector::Bytes(v.key));
        ASSERT_NE(s, nullptr);
        for (const Case c : {Case{61, 0, false}, Case{189, 16, true}}) {
            SCOPED_TRACE(std::string("key ") + std::string(v.key) + ", count " + std::to_string(c.count));
            const Bytes plain = Repeated(Rc6Vector::Bytes(v.plain), c.count);
            GuardedBuffer in(plain.size(), c.offset), separate(plain.size(), c.offset);
            in.Fill(plain);
            GuardedBuffer &out = c.inPlace ? in : separate;
            Run(s.get(), in.data(), out.data(), c.count);
            EXPECT_EQ(out.Payload(), Repeated(Rc6Vector::Bytes(v.cipher), c.count));
            EXPECT_TRUE(out.GuardsIntact());
        }
    }
}

// Distinct random blocks under random keys, so that a block landing in the
// wrong lane or the wrong place shows; every count, input and output at
// every offset from 0 to 63 bytes past a 64-byte boundary, the input left
// as it was and nothing written outside the output.
TEST_P(EncryptKernelTest, MatchesTheTestEncryptorOutOfPlace) {
    varnelo::testing::ExpectReferenceOutOfPlace(GetParam().run, 0x5eed0e10, ReferenceEncrypt);
}

TEST_P(EncryptKernelTest, MatchesTheTestEncryptorInPlace) {
    varnelo::testing::ExpectReferenceInPlace(GetParam().run, 0x5eed0e11, ReferenceEncrypt);
}

// What a kernel enciphers under the item data key, DecryptBlocks (the
// reader's path) gives back, for every count and unaligned buffers.
TEST_P(EncryptKernelTest, DecryptBlocksGivesTheInputBack) {
    std::mt19937 rng(0x5eed0e12);
    cipher::CipherContext contexts[cipher::kContextCount] = {};
    ASSERT_TRUE(cipher::SetUpContexts(contexts));
    const cipher::CipherContext &ctx = contexts[cipher::kItemDataContext];
    for (size_t count : varnelo::testing::Counts()) {
        SCOPED_TRACE("count " + std::to_string(count));
        const Bytes plain = RandomBytes(rng, count * kBlock);
        GuardedBuffer sealed(plain.size(), (count * 5 + 1) % 64), opened(plain.size(), (count * 3 + 2) % 64);
        GuardedBuffer in(plain.size(), count % 64);
        in.Fill(plain);
        Run(ctx.schedule, in.data(), sealed.data(), count);
        if (count > 0) {
            EXPECT_NE(sealed.Payload(), plain);
        }
        EXPECT_EQ(cipher::DecryptBlocks(ctx, sealed.data(), opened.data(), count), 0);
        EXPECT_EQ(opened.Payload(), plain);
        EXPECT_TRUE(sealed.GuardsIntact());
    }
    cipher::ReleaseContexts(contexts);
}

// Every 16-byte position of the stack modulo 64, on counts that reach each
// kernel's widest loop.
TEST_P(EncryptKernelTest, RunsAtEveryStackAlignment) {
    varnelo::testing::ExpectReferenceAtEveryStackAlignment(GetParam().run, 0x5eed0e14, ReferenceEncrypt);
}

INSTANTIATE_TEST_SUITE_P(Kernels, EncryptKernelTest, ::testing::ValuesIn(AllKernels()),
                         [](const ::testing::TestParamInfo<KernelUnderTest> &p) { return std::string(p.param.name); });

// --- One block and the dispatcher's arguments --------------------------------

// The schedule of every key length from 1 to 32 bytes: encrypt gives the
// test encryptor's block, in place too, and decrypt undoes it.
TEST(EncryptBlock, MatchesTheTestEncryptorOnEveryKeyLength) {
    std::mt19937 rng(0x5eed0e15);
    for (size_t len = 1; len <= cipher::kMaxKeyBytes; ++len) {
        SCOPED_TRACE("key length " + std::to_string(len));
        const Bytes key = RandomBytes(rng, len);
        const Schedule s = MakeSchedule(key);
        ASSERT_NE(s, nullptr);
        const Rc6Encryptor reference(key.data(), key.size());
        for (int n = 0; n < 8; ++n) {
            const Bytes plain = RandomBytes(rng, kBlock);
            Bytes expected(kBlock), got(kBlock), back(kBlock);
            reference.encrypt_block(plain.data(), expected.data());
            ASSERT_EQ(cipher::encrypt(s.get(), plain.data(), got.data()), 0);
            EXPECT_EQ(got, expected);
            Bytes inPlace = plain;
            ASSERT_EQ(cipher::encrypt(s.get(), inPlace.data(), inPlace.data()), 0);
            EXPECT_EQ(inPlace, expected);
            ASSERT_EQ(cipher::decrypt(s.get(), got.data(), back.data()), 0);
            EXPECT_EQ(back, plain);
        }
    }
}

// A missing schedule, input or output gives 166 and leaves the output as it
// was; no blocks at all is success whatever the arguments.
TEST(EncryptBlock, MissingArgumentGives166AndWritesNothing) {
    std::mt19937 rng(0x5eed0e16);
    const Schedule s = MakeSchedule(RandomBytes(rng, 32));
    ASSERT_NE(s, nullptr);
    constexpr size_t kCount = 20;
    const Bytes in = RandomBytes(rng, kCount * kBlock);
    Bytes out(in.size(), kGuard);
    const Bytes untouched = out;

    struct Case {
        const char *what;
        const uint32_t *schedule;
        const uint8_t *in;
        uint8_t *out;
    };
    const Case cases[] = {
        {"null schedule", nullptr, in.data(), out.data()},
        {"null input", s.get(), nullptr, out.data()},
        {"null output", s.get(), in.data(), nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cipher::EncryptBlocks(c.schedule, c.in, c.out, kCount), cipher::kEncryptNullArgument);
        EXPECT_EQ(cipher::encrypt(c.schedule, c.in, c.out), cipher::kEncryptNullArgument);
        EXPECT_EQ(out, untouched);
    }
    EXPECT_EQ(cipher::kEncryptNullArgument, 166);
    EXPECT_EQ(cipher::EncryptBlocks(nullptr, nullptr, nullptr, 0), 0);
}

} // namespace
