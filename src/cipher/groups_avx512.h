// The pieces the AVX-512 kernels of both directions share: sixteen blocks
// to a group of four ZMM registers, one 32-bit lane per block and one
// register per RC6 word (A, B, C, D), loaded and stored whole or in part
// through in-lane transposes, and words broadcast to every lane. AVX-512F
// and AVX-512VL only (32-bit element masks, no byte masks). Included only by
// the files built for AVX-512 (blocks_avx512.cpp, encrypt_avx512.cpp), whose
// code runs only after CpuHasAvx512() said yes; everything here is inlined
// into their kernels and has internal linkage, so that no copy built for
// AVX-512 can stand in for another file's.
#pragma once

#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "cipher/rc6.h"

#define VARNELO_INLINE [[gnu::always_inline]] inline

namespace varnelo::cipher {
namespace {

constexpr int kLgWordBits = 5;
constexpr size_t kBlocksPerGroup = 16; // one per 32-bit lane
constexpr size_t kGroupsPerPass = 5;   // independent groups in flight
constexpr size_t kGroupBytes = kBlocksPerGroup * kBlockBytes;
constexpr size_t kPassBytes = kGroupsPerPass * kGroupBytes;
constexpr size_t kRegisterBytes = sizeof(__m512i);
constexpr size_t kWordsPerRegister = kRegisterBytes / sizeof(uint32_t);
constexpr size_t kPrefetchPasses = 2; // how far ahead the input is fetched
constexpr size_t kCacheLine = 64;

// One group. Element 4j + k (j, k < 4) of each register holds a word of
// block 4k + j, the order the in-lane transposes below leave them in.
struct Group {
    __m512i a, b, c, d;
};

// The first `words` 32-bit elements of a register (all when 16 or more).
VARNELO_INLINE __mmask16 FirstWords(size_t words) {
    return words >= kWordsPerRegister ? __mmask16(0xFFFF) : __mmask16((1u << words) - 1);
}

// Transposes each 128-bit lane of the four registers as a 4x4 matrix of
// words, so that it is its own inverse: it turns four registers of four
// blocks each into the registers of words A, B, C and D, and back.
VARNELO_INLINE Group Transpose(__m512i r0, __m512i r1, __m512i r2, __m512i r3) {
    const __m512i ab01 = _mm512_unpacklo_epi32(r0, r1);
    const __m512i cd01 = _mm512_unpackhi_epi32(r0, r1);
    const __m512i ab23 = _mm512_unpacklo_epi32(r2, r3);
    const __m512i cd23 = _mm512_unpackhi_epi32(r2, r3);
    return {_mm512_unpacklo_epi64(ab01, ab23), _mm512_unpackhi_epi64(ab01, ab23),
            _mm512_unpacklo_epi64(cd01, cd23), _mm512_unpackhi_epi64(cd01, cd23)};
}

VARNELO_INLINE __m512i Broadcast(uint32_t word) { return _mm512_set1_epi32(static_cast<int>(word)); }

VARNELO_INLINE Group LoadGroup(const uint8_t *p) {
    return Transpose(_mm512_loadu_si512(p), _mm512_loadu_si512(p + kRegisterBytes),
                     _mm512_loadu_si512(p + 2 * kRegisterBytes), _mm512_loadu_si512(p + 3 * kRegisterBytes));
}

VARNELO_INLINE void StoreGroup(uint8_t *p, const Group &g) {
    const Group r = Transpose(g.a, g.b, g.c, g.d);
    _mm512_storeu_si512(p, r.a);
    _mm512_storeu_si512(p + kRegisterBytes, r.b);
    _mm512_storeu_si512(p + 2 * kRegisterBytes, r.c);
    _mm512_storeu_si512(p + 3 * kRegisterBytes, r.d);
}

// The first `blocks` (fewer than 16) blocks at `p`; nothing past them is
// read, and the lanes of the missing blocks are zero.
VARNELO_INLINE Group LoadPartialGroup(const uint8_t *p, size_t blocks) {
    const size_t words = blocks * (kBlockBytes / sizeof(uint32_t));
    __m512i r[4];
    for (size_t k = 0; k < 4; ++k) {
        const size_t first = k * kWordsPerRegister;
        r[k] = _mm512_maskz_loadu_epi32(FirstWords(words > first ? words - first : 0), p + k * kRegisterBytes);
    }
    return Transpose(r[0], r[1], r[2], r[3]);
}

// Writes the first `blocks` (fewer than 16) blocks of the group to `p` and
// nothing past them.
VARNELO_INLINE void StorePartialGroup(uint8_t *p, const Group &g, size_t blocks) {
    const size_t words = blocks * (kBlockBytes / sizeof(uint32_t));
    const Group r = Transpose(g.a, g.b, g.c, g.d);
    const __m512i rows[4] = {r.a, r.b, r.c, r.d};
    for (size_t k = 0; k < 4; ++k) {
        const size_t first = k * kWordsPerRegister;
        _mm512_mask_storeu_epi32(p + k * kRegisterBytes, FirstWords(words > first ? words - first : 0), rows[k]);
    }
}

// Fetches the input of the pass kPrefetchPasses passes after the one at
// `in`. A hint only, which never faults: the address, reckoned as a number,
// may lie past the end of the input.
VARNELO_INLINE void PrefetchAhead(const uint8_t *in) {
    const uintptr_t ahead = reinterpret_cast<uintptr_t>(in) + kPrefetchPasses * kPassBytes;
    for (size_t at = 0; at < kPassBytes; at += kCacheLine)
        _mm_prefetch(reinterpret_cast<const char *>(ahead + at), _MM_HINT_T0);
}

} // namespace
} // namespace varnelo::cipher
