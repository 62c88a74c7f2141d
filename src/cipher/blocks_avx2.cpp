// The AVX2 kernel: eight blocks to a group of four registers, one 32-bit lane
// per block and one register per RC6 word (A, B, C, D), with several groups
// interleaved to hide the latency of the multiplies. This is the only file
// built with AVX2 enabled; nothing here runs unless CpuHasAvx2() said so.
#include "cipher/blocks_x86.h"
#include "cipher/groups_avx2.h"
#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

// (x * (2x + 1)) rotated left by lg w, and the rotation amount it gives (its
// low five bits, which are the product's top five).
struct Mixed {
    __m256i value, amount;
};

VARNELO_INLINE Mixed Mix(__m256i x) {
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i product = _mm256_mullo_epi32(x, _mm256_or_si256(_mm256_add_epi32(x, x), one));
    const __m256i amount = _mm256_srli_epi32(product, kWordBits - kLgWordBits);
    return {_mm256_or_si256(_mm256_slli_epi32(product, kLgWordBits), amount), amount};
}

// Rotates each lane right by its amount (0 to 31); a left shift by 32 gives 0.
VARNELO_INLINE __m256i RotateRight(__m256i x, __m256i amount) {
    const __m256i complement = _mm256_sub_epi32(_mm256_set1_epi32(kWordBits), amount);
    return _mm256_or_si256(_mm256_srlv_epi32(x, amount), _mm256_sllv_epi32(x, complement));
}

// One decryption round under the round keys S[2i] and S[2i+1].
VARNELO_INLINE void Round(Group &g, __m256i keyEven, __m256i keyOdd) {
    const Mixed t = Mix(g.a);
    const Mixed u = Mix(g.c);
    const __m256i a = _mm256_xor_si256(RotateRight(_mm256_sub_epi32(g.d, keyEven), u.amount), t.value);
    const __m256i c = _mm256_xor_si256(RotateRight(_mm256_sub_epi32(g.b, keyOdd), t.amount), u.value);
    g.d = g.c;
    g.b = g.a;
    g.a = a;
    g.c = c;
}

// Deciphers `Groups` groups of eight blocks side by side, round by round.
template <size_t Groups>
VARNELO_INLINE void DecryptGroups(const __m256i *keys, const uint8_t *in, uint8_t *out) {
    Group g[Groups];
#pragma GCC unroll 4
    for (size_t k = 0; k < Groups; ++k) {
        g[k] = LoadGroup(in + k * kGroupBytes);
        g[k].a = _mm256_sub_epi32(g[k].a, keys[2 * kRounds + 2]);
        g[k].c = _mm256_sub_epi32(g[k].c, keys[2 * kRounds + 3]);
    }
#pragma GCC unroll 20
    for (int i = kRounds; i >= 1; --i) {
#pragma GCC unroll 4
        for (size_t k = 0; k < Groups; ++k) Round(g[k], keys[2 * i], keys[2 * i + 1]);
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < Groups; ++k) {
        g[k].b = _mm256_sub_epi32(g[k].b, keys[0]);
        g[k].d = _mm256_sub_epi32(g[k].d, keys[1]);
        StoreGroup(out + k * kGroupBytes, g[k]);
    }
}

} // namespace

void DecryptBlocksAvx2(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count >= kBlocksPerGroup) {
        __m256i keys[kScheduleWords];
        for (int j = 0; j < kScheduleWords; ++j) keys[j] = Broadcast(schedule[j]);

        for (; count >= kGroupsPerPass * kBlocksPerGroup; count -= kGroupsPerPass * kBlocksPerGroup) {
            DecryptGroups<kGroupsPerPass>(keys, in, out);
            in += kGroupsPerPass * kGroupBytes;
            out += kGroupsPerPass * kGroupBytes;
        }
        for (; count >= kBlocksPerGroup; count -= kBlocksPerGroup) {
            DecryptGroups<1>(keys, in, out);
            in += kGroupBytes;
            out += kGroupBytes;
        }
    }
    DecryptBlocksScalar4(schedule, in, out, count);
}

} // namespace varnelo::cipher
