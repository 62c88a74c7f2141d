// The AVX2 encryption kernel: eight blocks to a group of four registers, one
// 32-bit lane per block and one register per RC6 word (A, B, C, D), with
// several groups interleaved to hide the latency of the multiplies. The
// decryption kernel (blocks_avx2.cpp) run backwards. This is the only
// encryption file built with AVX2 enabled; nothing here runs unless
// CpuHasAvx2() said so.
#include "cipher/encrypt_keys.h"
#include "cipher/encrypt_x86.h"
#include "cipher/groups_avx2.h"
#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

// The keys a round adds to words B and D before it uses them, and twice
// each key plus one (see ExpandKeys). Between rounds, words B and D of a
// group still lack the round key that the round before them adds (see
// Round).
struct RoundKeys {
    __m256i b, bTwicePlusOne, d, dTwicePlusOne;
};

// The broadcast keys: those of each round, and the four the finish adds to
// A, B, C and D.
struct Keys {
    RoundKeys round[kRounds];
    __m256i finish[4];
};

// Of the word x = y + k (y lacking its key k): x, (x * (2x + 1)) rotated
// left by lg w, and the rotation amount that gives (its low five bits, which
// are the product's top five). 2x + 1 is reckoned as 2y + (2k + 1), beside
// the key's addition rather than after it.
struct Mixed {
    __m256i word, value, amount;
};

VARNELO_INLINE Mixed Mix(__m256i y, __m256i key, __m256i keyTwicePlusOne) {
    const __m256i x = _mm256_add_epi32(y, key);
    const __m256i twicePlusOne = _mm256_add_epi32(_mm256_add_epi32(y, y), keyTwicePlusOne);
    const __m256i product = _mm256_mullo_epi32(x, twicePlusOne);
    const __m256i amount = _mm256_srli_epi32(product, kWordBits - kLgWordBits);
    return {x, _mm256_or_si256(_mm256_slli_epi32(product, kLgWordBits), amount), amount};
}

// Rotates each lane left by its amount (0 to 31); a right shift by 32 gives 0.
VARNELO_INLINE __m256i RotateLeft(__m256i x, __m256i amount) {
    const __m256i complement = _mm256_sub_epi32(_mm256_set1_epi32(kWordBits), amount);
    return _mm256_or_si256(_mm256_sllv_epi32(x, amount), _mm256_srlv_epi32(x, complement));
}

// One encryption round, the roles then turned by one word: (A, B, C, D)
// becomes (B, C, D, A). The new A and C are left without their round keys
// S[2i] and S[2i+1], which the next round adds as they become D and B (or
// the finish, after the last), so that the addition stands beside the
// multiply's operand rather than before it on the longest path.
VARNELO_INLINE void Round(Group &g, const RoundKeys &k) {
    const Mixed t = Mix(g.b, k.b, k.bTwicePlusOne);
    const Mixed u = Mix(g.d, k.d, k.dTwicePlusOne);
    const __m256i a = RotateLeft(_mm256_xor_si256(g.a, t.value), u.amount);
    const __m256i c = RotateLeft(_mm256_xor_si256(g.c, u.value), t.amount);
    g.a = t.word;
    g.b = c;
    g.c = u.word;
    g.d = a;
}

// Enciphers `Groups` groups of eight blocks side by side, round by round.
template <size_t Groups>
VARNELO_INLINE void EncryptGroups(const Keys &keys, const uint8_t *in, uint8_t *out) {
    Group g[Groups];
#pragma GCC unroll 4
    for (size_t k = 0; k < Groups; ++k) g[k] = LoadGroup(in + k * kGroupBytes);
#pragma GCC unroll 20
    for (int i = 0; i < kRounds; ++i) {
#pragma GCC unroll 4
        for (size_t k = 0; k < Groups; ++k) Round(g[k], keys.round[i]);
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < Groups; ++k) {
        g[k].a = _mm256_add_epi32(g[k].a, keys.finish[0]);
        g[k].b = _mm256_add_epi32(g[k].b, keys.finish[1]);
        g[k].c = _mm256_add_epi32(g[k].c, keys.finish[2]);
        g[k].d = _mm256_add_epi32(g[k].d, keys.finish[3]);
        StoreGroup(out + k * kGroupBytes, g[k]);
    }
}

} // namespace

void EncryptBlocksAvx2(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count >= kBlocksPerGroup) {
        Keys keys;
        ExpandKeys<Broadcast>(schedule, keys);

        for (; count >= kGroupsPerPass * kBlocksPerGroup; count -= kGroupsPerPass * kBlocksPerGroup) {
            EncryptGroups<kGroupsPerPass>(keys, in, out);
            in += kGroupsPerPass * kGroupBytes;
            out += kGroupsPerPass * kGroupBytes;
        }
        for (; count >= kBlocksPerGroup; count -= kBlocksPerGroup) {
            EncryptGroups<1>(keys, in, out);
            in += kGroupBytes;
            out += kGroupBytes;
        }
    }
    EncryptBlocksScalar4(schedule, in, out, count);
}

} // namespace varnelo::cipher
