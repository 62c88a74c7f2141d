// The library's RC6 decryption and cipher contexts, checked against the
// published vectors and against the test encryptor, which has a key schedule
// of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher/context.h"
#include "cipher/rc6.h"
#include "support/fault.h"
#include "support/rc6_encrypt.h"
#include "support/rc6_vectors.h"
#include "unit/kernel_checks.h"

namespace {

namespace cipher = varnelo::cipher;
using varnelo::testing::FaultScope;
using varnelo::testing::Faults;
using varnelo::testing::FormatKey;
using varnelo::testing::kFormatKeyBytes;
using varnelo::testing::MakeSchedule;
using varnelo::testing::Rc6Encryptor;
using varnelo::testing::Op;
using varnelo::testing::Rc6Vector;
using varnelo::testing::Schedule;
using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint32_t>;

// Turns schedules into vectors of words so that whole schedules can be compared by value. The
// library's side arrives as a bare pointer, which must reach kScheduleWords words, while the
// encryptor's overload takes its length from its own container. A comparison between the two
// therefore checks the number of words as well as their values.
Words WordsOf(const uint32_t *schedule) { return Words(schedule, schedule + cipher::kScheduleWords); }

Words WordsOf(const Rc6Encryptor &e) { return Words(e.schedule().begin(), e.schedule().end()); }

// Draws int values and narrows them, because the standard does not allow uniform_int_distribution
// over a byte type. Callers seed the generator with constants, so a failing key or block comes up
// again on the next run.
Bytes RandomBytes(std::mt19937 &rng, size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

// --- Published vectors -----------------------------------------------------

class Rc6VectorTest : public ::testing::TestWithParam<Rc6Vector> {
  protected:
    // The parameter is already set when the fixture is constructed, so these initialisers may call
    // GetParam. They decode the vector's text once for each test.
    Bytes key = Rc6Vector::Bytes(GetParam().key);
    Bytes plain = Rc6Vector::Bytes(GetParam().plain);
    Bytes ciphertext = Rc6Vector::Bytes(GetParam().cipher);
};

TEST_P(Rc6VectorTest, LibraryDeciphersToPlaintextInAndOutOfPlace) {
    Schedule s = MakeSchedule(key.data(), key.size());
    ASSERT_NE(s, nullptr);

    // The filler makes a byte that decrypt leaves unwritten show up in the comparison.
    Bytes out(16, 0xEE);
    EXPECT_EQ(cipher::decrypt(s.get(), ciphertext.data(), out.data()), 0);
    EXPECT_EQ(out, plain);

    // Input and output are the same 16 bytes here, so decrypt has to load the whole block before
    // it stores any of the result.
    Bytes block = ciphertext;
    EXPECT_EQ(cipher::decrypt(s.get(), block.data(), block.data()), 0);
    EXPECT_EQ(block, plain);
}

// The later tests take this encryptor as their reference, so it has to meet the published vectors
// by itself first. Otherwise an error shared by both sides could pass a round trip unnoticed.
TEST_P(Rc6VectorTest, EncryptorEnciphersToCiphertext) {
    const Rc6Encryptor e(key.data(), key.size());
    Bytes out(16, 0xEE);
    e.encrypt_block(plain.data(), out.data());
    EXPECT_EQ(out, ciphertext);

    Bytes block = plain;
    e.encrypt_block(block.data(), block.data());
    EXPECT_EQ(block, ciphertext);
}

INSTANTIATE_TEST_SUITE_P(Published, Rc6VectorTest, ::testing::ValuesIn(varnelo::testing::kRc6Vectors),
                         [](const ::testing::TestParamInfo<Rc6Vector> &p) {
                             // Two hex digits make one byte, so a key of 32 digits gives a name
                             // starting with Key16Bytes. The index keeps names apart when several
                             // vectors have the same key length.
                             return "Key" + std::to_string(p.param.key.size() / 2) + "Bytes_" +
                                    std::to_string(p.index);
                         });

// --- Key schedule ----------------------------------------------------------

// The two schedules were written apart; on every key length they must agree,
// and blocks must survive encrypting with one and deciphering with the other.
TEST(Rc6Setup, MatchesEncryptorOnEveryKeyLength) {
    std::mt19937 rng(0x5eed0001);
    for (size_t len = 1; len <= cipher::kMaxKeyBytes; ++len) {
        SCOPED_TRACE("key length " + std::to_string(len));
        const Bytes key = RandomBytes(rng, len);
        Schedule s = MakeSchedule(key.data(), len);
        ASSERT_NE(s, nullptr);
        const Rc6Encryptor e(key.data(), len);
        EXPECT_EQ(WordsOf(s.get()), WordsOf(e));

        const Bytes plain = RandomBytes(rng, 16);
        Bytes block(16);
        e.encrypt_block(plain.data(), block.data());
        // Guards against a round trip that succeeds because neither side changes the block; a
        // random block that enciphers to itself by chance is too unlikely to matter.
        EXPECT_NE(block, plain);
        ASSERT_EQ(cipher::decrypt(s.get(), block.data(), block.data()), 0);
        EXPECT_EQ(block, plain);
    }
}

// A key whose length is not a whole number of words is zero-padded to the
// next word: 5 bytes and those 5 bytes plus three zeros both make c = 2.
TEST(Rc6Setup, PartialWordKeyEqualsZeroPaddedKey) {
    std::mt19937 rng(0x5eed0002);
    // Multiples of four are left out, since padding would add nothing to them and the test would
    // compare a key with itself.
    for (size_t len : {1u, 2u, 3u, 5u, 6u, 7u, 13u, 29u, 31u}) {
        SCOPED_TRACE("key length " + std::to_string(len));
        Bytes key = RandomBytes(rng, len);
        // With zeros gone from the key, the zeros in padded are exactly the ones added as padding.
        std::replace(key.begin(), key.end(), uint8_t{0}, uint8_t{1});
        Bytes padded = key;
        // Rounds up to whole words: 5 becomes (5 + 3) / 4 * 4 = 8, and 29 and 31 both become 32.
        padded.resize((len + 3) / 4 * 4, 0);

        Schedule short_key = MakeSchedule(key.data(), key.size());
        Schedule padded_key = MakeSchedule(padded.data(), padded.size());
        ASSERT_NE(short_key, nullptr);
        ASSERT_NE(padded_key, nullptr);
        EXPECT_EQ(WordsOf(short_key.get()), WordsOf(padded_key.get()));
    }
}

// Padding that adds a whole word changes c and so the schedule.
TEST(Rc6Setup, WholeWordOfZerosChangesTheKey) {
    // The first key makes one word and the second the same word followed by a zero word. RC6
    // cycles through the key words while mixing, so the second step uses the first word again for
    // one key and the zero word for the other.
    const Bytes four = {0x11, 0x22, 0x33, 0x44};
    const Bytes eight = {0x11, 0x22, 0x33, 0x44, 0, 0, 0, 0};
    Schedule a = MakeSchedule(four.data(), four.size());
    Schedule b = MakeSchedule(eight.data(), eight.size());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_NE(WordsOf(a.get()), WordsOf(b.get()));
}

// The schedule is allocated before the key is looked at; a null key gives it
// back at once.
TEST(Rc6Setup, NullKeyGivesNullAndKeepsNothing) {
    FaultScope faults;
    const int64_t live = Faults::LiveAllocations();
    // A valid length, so that the null key is the only thing wrong with the call.
    const int32_t length = 32;
    EXPECT_EQ(cipher::setup(nullptr, &length), nullptr);
    // The count shows that the allocation did take place; the live total alone would look the same
    // if setup had returned before it.
    EXPECT_EQ(Faults::Calls(Op::Alloc), 1u);
    EXPECT_EQ(Faults::LiveAllocations(), live);
}

TEST(Rc6Setup, FailedAllocationGivesNull) {
    FaultScope faults;
    const int64_t live = Faults::LiveAllocations();
    Faults::Fail(Op::Alloc, 1);
    const Bytes key(32, 0x42);
    const int32_t length = 32;
    EXPECT_EQ(cipher::setup(key.data(), &length), nullptr);
    EXPECT_EQ(Faults::LiveAllocations(), live);
}

// --- Decrypt and release ---------------------------------------------------

TEST(Rc6Decrypt, InPlaceEqualsOutOfPlace) {
    std::mt19937 rng(0x5eed0003);
    const Bytes key = RandomBytes(rng, 32);
    Schedule s = MakeSchedule(key.data(), key.size());
    ASSERT_NE(s, nullptr);
    for (int n = 0; n < 64; ++n) {
        // Random bytes serve as ciphertext because each 16-byte value deciphers to something. Only
        // the two ways of calling are compared here; the vectors above settle whether the result
        // is right.
        const Bytes in = RandomBytes(rng, 16);
        Bytes out(16);
        ASSERT_EQ(cipher::decrypt(s.get(), in.data(), out.data()), 0);
        Bytes block = in;
        ASSERT_EQ(cipher::decrypt(s.get(), block.data(), block.data()), 0);
        EXPECT_EQ(block, out);
    }
}

TEST(Rc6Decrypt, NullArgumentReturns166AndWritesNothing) {
    const Bytes key(32, 0x42);
    Schedule s = MakeSchedule(key.data(), key.size());
    ASSERT_NE(s, nullptr);

    struct Case {
        const char *name;
        // True passes a real pointer and false passes null for that argument.
        bool schedule, in, out;
    };
    const Case cases[] = {
        {"null schedule", false, true, true},
        {"null input", true, false, true},
        {"null output", true, true, false},
        {"all null", false, false, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes in(16, 0x3C);
        const Bytes in_before = in;
        // The block occupies bytes 16 to 31 of the 48, and comparing the whole buffer catches a
        // write before, inside or after it.
        Bytes guarded(48, 0xA5); // the output block sits between two guard blocks
        const Bytes guarded_before = guarded;

        const int32_t rc = cipher::decrypt(c.schedule ? s.get() : nullptr, c.in ? in.data() : nullptr,
                                           c.out ? guarded.data() + 16 : nullptr);
        EXPECT_EQ(rc, cipher::kDecryptNullArgument);
        // Checked against the number as well as the constant, so changing the constant's value
        // fails here even though the line above would still pass.
        EXPECT_EQ(rc, 166);
        EXPECT_EQ(guarded, guarded_before);
        EXPECT_EQ(in, in_before);
    }
}

TEST(Rc6Release, NullScheduleReturns208) {
    EXPECT_EQ(cipher::release(nullptr), cipher::kReleaseNullSchedule);
    EXPECT_EQ(cipher::release(nullptr), 208);
}

// One schedule is one allocation, freed by release; deciphering allocates
// nothing.
TEST(Rc6Release, ValidScheduleIsFreedAndReturnsZero) {
    FaultScope faults;
    const int64_t live = Faults::LiveAllocations();
    const Bytes key(16, 0x01);
    const int32_t length = 16;
    // setup is called directly, so that the test itself holds the schedule and can look at what
    // release returns.
    uint32_t *s = cipher::setup(key.data(), &length);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(Faults::LiveAllocations(), live + 1);

    Bytes block(16, 0x99);
    for (int n = 0; n < 8; ++n) ASSERT_EQ(cipher::decrypt(s, block.data(), block.data()), 0);
    // The one call is setup's own, made before the eight blocks were deciphered.
    EXPECT_EQ(Faults::Calls(Op::Alloc), 1u);

    EXPECT_EQ(cipher::release(s), 0);
    EXPECT_EQ(Faults::LiveAllocations(), live);
}

// --- Cipher contexts -------------------------------------------------------

class CipherContextsTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Junk, so that a set-up that forgets to fill a member shows.
        std::memset(static_cast<void *>(contexts), 0xCD, sizeof contexts);
    }
    void TearDown() override {
        // Until a set-up succeeds the schedule pointers may still be junk, and releasing them
        // would free addresses that were never allocated. TearDown runs after a failed assertion
        // too, so the flag decides rather than the position in the test.
        if (ready) cipher::ReleaseContexts(contexts);
    }

    cipher::CipherContext contexts[cipher::kContextCount];
    // A test sets this only after SetUpContexts has returned true.
    bool ready = false;
};

TEST_F(CipherContextsTest, SetUpGivesThreeReadyContextsUnderTheFormatKeys) {
    ASSERT_TRUE(cipher::SetUpContexts(contexts));
    ready = true;

    for (int k = 0; k < cipher::kContextCount; ++k) {
        SCOPED_TRACE("context " + std::to_string(k));
        const cipher::CipherContext &ctx = contexts[k];
        EXPECT_EQ(ctx.setup, &cipher::setup);
        EXPECT_EQ(ctx.decrypt, &cipher::decrypt);
        EXPECT_EQ(ctx.release, &cipher::release);
        ASSERT_NE(ctx.schedule, nullptr);

        Schedule expected = MakeSchedule(FormatKey(k), kFormatKeyBytes);
        ASSERT_NE(expected, nullptr);
        EXPECT_EQ(WordsOf(ctx.schedule), WordsOf(expected.get()));
        // The encryptor's separate key schedule confirms the words without relying on the
        // library's setup, which the line above uses on both sides.
        EXPECT_EQ(WordsOf(ctx.schedule), WordsOf(Rc6Encryptor(FormatKey(k), kFormatKeyBytes)));
    }
    // The three pairs together show that no two contexts share a schedule, and so that the format
    // keys differ.
    EXPECT_NE(WordsOf(contexts[0].schedule), WordsOf(contexts[1].schedule));
    EXPECT_NE(WordsOf(contexts[1].schedule), WordsOf(contexts[2].schedule));
    EXPECT_NE(WordsOf(contexts[0].schedule), WordsOf(contexts[2].schedule));
}

TEST_F(CipherContextsTest, ReleaseFreesAndClearsEverySchedule) {
    FaultScope faults;
    const int64_t live = Faults::LiveAllocations();
    ASSERT_TRUE(cipher::SetUpContexts(contexts));
    // Stays true after the releases below, so TearDown releases once more; the cleared pointers
    // make that harmless.
    ready = true;
    EXPECT_EQ(Faults::LiveAllocations(), live + cipher::kContextCount);
    cipher::ReleaseContexts(contexts);
    EXPECT_EQ(Faults::LiveAllocations(), live);
    for (const auto &ctx : contexts) EXPECT_EQ(ctx.schedule, nullptr);
    cipher::ReleaseContexts(contexts); // a second release finds nothing to free
    for (const auto &ctx : contexts) EXPECT_EQ(ctx.schedule, nullptr);
}

// When the schedule of context k cannot be had, the ones of contexts 0 to
// k-1 are released, no later context is tried, and contexts 0 to k are left
// with null schedules.
TEST_F(CipherContextsTest, FailedSetUpReleasesTheSchedulesBuiltBefore) {
    for (int k = 0; k < cipher::kContextCount; ++k) {
        SCOPED_TRACE("allocation of context " + std::to_string(k) + " fails");
        FaultScope faults;
        // The previous pass left null schedules behind. Without fresh junk the null checks below
        // could pass on those old values.
        std::memset(static_cast<void *>(contexts), 0xCD, sizeof contexts);
        const int64_t live = Faults::LiveAllocations();
        // Allocations are numbered from 1. For k = 1 the second one fails: two calls are counted,
        // the schedule of context 0 is freed, and contexts 0 and 1 end up null. Context 2 is not
        // checked.
        Faults::Fail(Op::Alloc, static_cast<uint64_t>(k) + 1);

        EXPECT_FALSE(cipher::SetUpContexts(contexts));
        EXPECT_EQ(Faults::Calls(Op::Alloc), static_cast<uint64_t>(k) + 1);
        EXPECT_EQ(Faults::LiveAllocations(), live);
        for (int i = 0; i <= k; ++i) EXPECT_EQ(contexts[i].schedule, nullptr) << "context " << i;
    }
}

// Blocks enciphered under format key k come back through context k, and only
// through context k.
TEST_F(CipherContextsTest, EncipheredBlocksRoundTripThroughTheirOwnContext) {
    ASSERT_TRUE(cipher::SetUpContexts(contexts));
    ready = true;
    std::mt19937 rng(0x5eed0004);

    for (int k = 0; k < cipher::kContextCount; ++k) {
        SCOPED_TRACE("region " + std::to_string(k));
        const Rc6Encryptor e(FormatKey(k), kFormatKeyBytes);
        const Bytes plain = RandomBytes(rng, 64 * 16);
        Bytes data = plain;
        e.encrypt_blocks(data.data(), data.size());

        // The wrong context works on a copy, so data is still intact for the right one.
        Bytes other = data;
        // Takes the next context and wraps at the end: with three contexts, k = 2 is tried with
        // context 0.
        const cipher::CipherContext &wrong = contexts[(k + 1) % cipher::kContextCount];
        // Decrypt returns 0 under the wrong key as well, since it has no means of telling; only
        // the bytes show the difference. One block is deciphered and one compared.
        ASSERT_EQ(wrong.decrypt(wrong.schedule, other.data(), other.data()), 0);
        EXPECT_NE(Bytes(other.begin(), other.begin() + 16), Bytes(plain.begin(), plain.begin() + 16));

        const cipher::CipherContext &ctx = contexts[k];
        // Each block is deciphered by itself with nothing carried over from the one before, so the
        // loop only has to step by 16.
        for (size_t at = 0; at < data.size(); at += 16)
            ASSERT_EQ(ctx.decrypt(ctx.schedule, data.data() + at, data.data() + at), 0);
        EXPECT_EQ(data, plain);
    }
}

} // namespace
