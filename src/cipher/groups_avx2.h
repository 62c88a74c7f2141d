// The pieces the AVX2 kernels of both directions share: eight blocks to a
// group of four registers, one 32-bit lane per block and one register per
// RC6 word (A, B, C, D), loaded and stored through in-lane transposes, and
// words broadcast to every lane. Included only by the files built with AVX2
// enabled (blocks_avx2.cpp, encrypt_avx2.cpp), whose code runs only after
// CpuHasAvx2() said yes; everything here is inlined into their kernels and
// has internal linkage, so that no copy built for AVX2 can stand in for
// another file's.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cipher/rc6.h"

#define VARNELO_INLINE [[gnu::always_inline]] inline

namespace varnelo::cipher {
namespace {

constexpr int kLgWordBits = 5;
constexpr int kWordBits = 32;
constexpr size_t kBlocksPerGroup = 8; // one per 32-bit lane
constexpr size_t kGroupsPerPass = 3;  // independent groups in flight
constexpr size_t kGroupBytes = kBlocksPerGroup * kBlockBytes;
constexpr size_t kRegisterBytes = sizeof(__m256i);

// One group. Lane j of each register holds a word of block 2j (j < 4) or of
// block 2(j-4)+1, the order the in-lane transposes below leave them in.
struct Group {
    __m256i a, b, c, d;
};

VARNELO_INLINE __m256i Broadcast(uint32_t word) { return _mm256_set1_epi32(static_cast<int>(word)); }

VARNELO_INLINE __m256i LoadRegister(const uint8_t *p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(p));
}

VARNELO_INLINE void StoreRegister(uint8_t *p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
}

// Loads eight blocks, two to a register, and transposes each 128-bit half
// as a 4x4 matrix of words so that register a holds every block's word A.
VARNELO_INLINE Group LoadGroup(const uint8_t *p) {
    const __m256i r0 = LoadRegister(p);
    const __m256i r1 = LoadRegister(p + kRegisterBytes);
    const __m256i r2 = LoadRegister(p + 2 * kRegisterBytes);
    const __m256i r3 = LoadRegister(p + 3 * kRegisterBytes);
    const __m256i ab02 = _mm256_unpacklo_epi32(r0, r1); // A0 A2 B0 B2 in the low half
    const __m256i cd02 = _mm256_unpackhi_epi32(r0, r1);
    const __m256i ab46 = _mm256_unpacklo_epi32(r2, r3);
    const __m256i cd46 = _mm256_unpackhi_epi32(r2, r3);
    return {_mm256_unpacklo_epi64(ab02, ab46), _mm256_unpackhi_epi64(ab02, ab46),
            _mm256_unpacklo_epi64(cd02, cd46), _mm256_unpackhi_epi64(cd02, cd46)};
}

// The inverse of LoadGroup (the transpose is its own inverse).
VARNELO_INLINE void StoreGroup(uint8_t *p, const Group &g) {
    const __m256i ab02 = _mm256_unpacklo_epi32(g.a, g.b); // A0 B0 A2 B2 in the low half
    const __m256i ab46 = _mm256_unpackhi_epi32(g.a, g.b);
    const __m256i cd02 = _mm256_unpacklo_epi32(g.c, g.d);
    const __m256i cd46 = _mm256_unpackhi_epi32(g.c, g.d);
    StoreRegister(p, _mm256_unpacklo_epi64(ab02, cd02));
    StoreRegister(p + kRegisterBytes, _mm256_unpackhi_epi64(ab02, cd02));
    StoreRegister(p + 2 * kRegisterBytes, _mm256_unpacklo_epi64(ab46, cd46));
    StoreRegister(p + 3 * kRegisterBytes, _mm256_unpackhi_epi64(ab46, cd46));
}

} // namespace
} // namespace varnelo::cipher
