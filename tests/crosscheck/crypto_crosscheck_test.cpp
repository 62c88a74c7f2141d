// The test encryptor and the library's decrypt and encrypt against
// Crypto++'s RC6 (20 rounds, little-endian words, as the cipher's authors
// define it), on random keys of every length from 1 to 32 bytes. Crypto++ is
// used here only; the library never links it.
#include <gtest/gtest.h>

#include <cryptopp/algparam.h>
#include <cryptopp/argnames.h>
#include <cryptopp/rc6.h>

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

namespace {

namespace cipher = varnelo::cipher;
using varnelo::testing::Rc6Encryptor;
using varnelo::testing::Rc6Vector;
using Bytes = std::vector<uint8_t>;

// Blocks tried under one schedule. The encryptor test runs four keys per length, so it checks 4 *
// 32 = 128 random plaintexts for each length.
constexpr int kBlocksPerKey = 32;

// Crypto++'s keyed interface takes RC6 keys of 16, 24 and 32 bytes only; its
// key schedule itself handles any length, so other lengths go to it directly.
template <class Cipher>
void SetKey(Cipher &c, const Bytes &key) {
    // Both branches below get the same parameters, so the round count cannot differ between the
    // checked and the unchecked path.
    const CryptoPP::AlgorithmParameters rounds = CryptoPP::MakeParameters(CryptoPP::Name::Rounds(), 20);
    // SetKey throws on a length the cipher does not list. A 24-byte key takes the first branch, a
    // 7-byte key the second.
    if (c.IsValidKeyLength(key.size()))
        c.SetKey(key.data(), key.size(), rounds);
    else
        c.UncheckedSetKey(key.data(), static_cast<unsigned>(key.size()), rounds);
}

// Each call advances the caller's generator, so the data depends on the order of calls: an extra
// draw anywhere changes every key and block after it.
Bytes RandomBytes(std::mt19937 &rng, size_t n) {
    // The distribution is over int because the standard does not allow it over character types.
    // Both bounds are inclusive, so the cast to a byte loses nothing.
    std::uniform_int_distribution<int> byte(0, 255);
    Bytes out(n);
    for (auto &b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

// Checks the reference itself. The other tests take its answers as the truth, so a failure here
// makes their results meaningless.
TEST(CryptoCrosscheck, PublishedVectorsHoldForCryptoPlusPlus) {
    for (const Rc6Vector &v : varnelo::testing::kRc6Vectors) {
        SCOPED_TRACE(std::string(v.key));
        const Bytes key = Rc6Vector::Bytes(v.key), plain = Rc6Vector::Bytes(v.plain);
        // This constructor checks the key length and throws on one the cipher does not list, so
        // the vectors need keys of 16, 24 or 32 bytes.
        CryptoPP::RC6::Encryption reference(key.data(), key.size());
        Bytes out(16);
        reference.ProcessBlock(plain.data(), out.data());
        EXPECT_EQ(out, Rc6Vector::Bytes(v.cipher));
    }
}

TEST(CryptoCrosscheck, EncryptorAndLibraryAgreeWithCryptoPlusPlusOnEveryKeyLength) {
    // A fixed seed repeats the same keys and blocks on each run with the same standard library, so
    // the length, trial and block in a failure message are enough to find it again.
    std::mt19937 rng(0xC4055C4E);
    for (size_t len = 1; len <= cipher::kMaxKeyBytes; ++len) {
        for (int trial = 0; trial < 4; ++trial) {
            SCOPED_TRACE("key length " + std::to_string(len) + ", trial " + std::to_string(trial));
            const Bytes key = RandomBytes(rng, len);
            // Crypto++ fixes the direction in the type, so each direction needs its own object and
            // its own key setup.
            CryptoPP::RC6::Encryption reference_enc;
            CryptoPP::RC6::Decryption reference_dec;
            SetKey(reference_enc, key);
            SetKey(reference_dec, key);
            const Rc6Encryptor ours(key.data(), key.size());
            const int32_t length = static_cast<int32_t>(len);
            uint32_t *schedule = cipher::setup(key.data(), &length);
            ASSERT_NE(schedule, nullptr);

            for (int n = 0; n < kBlocksPerKey; ++n) {
                const Bytes plain = RandomBytes(rng, 16);
                Bytes expected(16), got(16);
                reference_enc.ProcessBlock(plain.data(), expected.data());
                ours.encrypt_block(plain.data(), got.data());
                ASSERT_EQ(got, expected) << "encryptor, block " << n;

                Bytes deciphered(16);
                // The input is the reference's ciphertext, not the encryptor's, so this check does
                // not lean on the code tested just above.
                ASSERT_EQ(cipher::decrypt(schedule, expected.data(), deciphered.data()), 0);
                ASSERT_EQ(deciphered, plain) << "library decrypt, block " << n;

                // A random block taken as ciphertext: both decryptions agree.
                const Bytes noise = RandomBytes(rng, 16);
                // A block cipher maps the 16-byte blocks one to one, so any 16 bytes are a valid
                // ciphertext and have exactly one right answer.
                Bytes reference_plain(16);
                reference_dec.ProcessBlock(noise.data(), reference_plain.data());
                ASSERT_EQ(cipher::decrypt(schedule, noise.data(), deciphered.data()), 0);
                ASSERT_EQ(deciphered, reference_plain) << "library decrypt of noise, block " << n;
            }
            EXPECT_EQ(cipher::release(schedule), 0);
        }
    }
}

// Long runs through DecryptBlocks (the fastest kernel this processor has,
// with its groups, passes and tails) against Crypto++'s ECB decryption of
// the same bytes, under random keys of several lengths.
TEST(CryptoCrosscheck, DecryptBlocksAgreesWithCryptoPlusPlusOnLongRuns) {
    std::mt19937 rng(0xC4055C4F);
    // 7 and 1 are lengths SetKey sends down the unchecked path, and neither fills a whole number
    // of 32-bit words.
    for (size_t len : {32u, 16u, 24u, 7u, 1u}) {
        SCOPED_TRACE("key length " + std::to_string(len));
        const Bytes key = RandomBytes(rng, len);
        CryptoPP::RC6::Decryption reference;
        SetKey(reference, key);
        const int32_t length = static_cast<int32_t>(len);
        // The context carries the schedule together with the functions that work on it. The
        // schedule is released by hand at the end of the loop body.
        const cipher::CipherContext ctx{cipher::setup(key.data(), &length), cipher::setup, cipher::decrypt,
                                        cipher::release};
        ASSERT_NE(ctx.schedule, nullptr);
        // 15, 97 and 1237 are odd, so a kernel that works in groups of an even size has blocks
        // left over. 65536 blocks are 1 MiB.
        for (size_t count : {1u, 15u, 80u, 97u, 1237u, 65536u}) {
            SCOPED_TRACE("blocks " + std::to_string(count));
            const Bytes in = RandomBytes(rng, count * 16);
            Bytes expected(in.size()), got(in.size());
            // One call per block with no chaining is ECB, so block n of the output depends on
            // block n of the input and the key alone.
            for (size_t at = 0; at < in.size(); at += 16) reference.ProcessBlock(&in[at], &expected[at]);
            ASSERT_EQ(cipher::DecryptBlocks(ctx, in.data(), got.data(), count), 0);
            EXPECT_EQ(got, expected);
        }
        EXPECT_EQ(cipher::release(ctx.schedule), 0);
    }
}

// The library's encryption: one block under every key length, and long runs
// through EncryptBlocks (the fastest kernel this processor has) and the
// portable kernel, against Crypto++'s ECB encryption of the same bytes.
TEST(CryptoCrosscheck, EncryptAgreesWithCryptoPlusPlusOnEveryKeyLength) {
    std::mt19937 rng(0xC4055C50);
    for (size_t len = 1; len <= cipher::kMaxKeyBytes; ++len) {
        SCOPED_TRACE("key length " + std::to_string(len));
        const Bytes key = RandomBytes(rng, len);
        CryptoPP::RC6::Encryption reference;
        SetKey(reference, key);
        const int32_t length = static_cast<int32_t>(len);
        uint32_t *schedule = cipher::setup(key.data(), &length);
        ASSERT_NE(schedule, nullptr);
        for (int n = 0; n < kBlocksPerKey; ++n) {
            const Bytes plain = RandomBytes(rng, 16);
            Bytes expected(16), got(16);
            reference.ProcessBlock(plain.data(), expected.data());
            ASSERT_EQ(cipher::encrypt(schedule, plain.data(), got.data()), 0);
            ASSERT_EQ(got, expected) << "block " << n;
        }
        EXPECT_EQ(cipher::release(schedule), 0);
    }
}

TEST(CryptoCrosscheck, EncryptBlocksAgreesWithCryptoPlusPlusOnLongRuns) {
    std::mt19937 rng(0xC4055C51);
    struct Kernel {
        const char *name;
        // The shared signature returns nothing, so a kernel that reports a status has to be
        // checked inside its wrapper.
        void (*run)(const uint32_t *, const uint8_t *, uint8_t *, size_t);
    };
    // The lambda captures nothing, which is what lets it convert to the plain function pointer.
    const Kernel kernels[] = {
        {"EncryptBlocks", [](const uint32_t *s, const uint8_t *in, uint8_t *out, size_t count) {
             // A failed ASSERT leaves the lambda, not the test, so the comparison after the call
             // still runs.
             ASSERT_EQ(cipher::EncryptBlocks(s, in, out, count), 0);
         }},
        {"scalar-4", cipher::EncryptBlocksScalar4},
    };
    for (size_t len : {32u, 16u, 24u, 7u, 1u}) {
        const Bytes key = RandomBytes(rng, len);
        CryptoPP::RC6::Encryption reference;
        SetKey(reference, key);
        const int32_t length = static_cast<int32_t>(len);
        uint32_t *schedule = cipher::setup(key.data(), &length);
        ASSERT_NE(schedule, nullptr);
        for (size_t count : {1u, 15u, 80u, 97u, 1237u, 65536u}) {
            const Bytes in = RandomBytes(rng, count * 16);
            Bytes expected(in.size());
            // Computed once per count, before the kernels run, so both are held to the same input
            // and the same answer.
            for (size_t at = 0; at < in.size(); at += 16) reference.ProcessBlock(&in[at], &expected[at]);
            for (const Kernel &k : kernels) {
                SCOPED_TRACE(std::string(k.name) + ", key length " + std::to_string(len) + ", blocks " +
                             std::to_string(count));
                // A fresh zeroed buffer for each kernel: with a shared one, a kernel that wrote
                // nothing would pass on the output of the one before.
                Bytes got(in.size());
                k.run(schedule, in.data(), got.data(), count);
                EXPECT_EQ(got, expected);
            }
        }
        EXPECT_EQ(cipher::release(schedule), 0);
    }
}

} // namespace
