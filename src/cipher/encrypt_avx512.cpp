// The AVX-512 encryption kernel: sixteen blocks to a group of four ZMM
// registers, one 32-bit lane per block and one register per RC6 word (A, B,
// C, D), with several groups interleaved so that the multiplies and
// rotations of one group overlap the others'. The decryption kernel
// (blocks_avx512.cpp) run backwards; it needs AVX-512F and AVX-512VL only.
// This is the only encryption file built for AVX-512; nothing here runs
// unless CpuHasAvx512() said so.
#include <immintrin.h>

#include "cipher/encrypt_x86.h"
#include "cipher/rc6.h"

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

#define VARNELO_INLINE [[gnu::always_inline]] inline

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

// (x * (2x + 1)) rotated left by lg w. Its low five bits are the amount of
// the data-dependent rotation, which vprolvd takes modulo 32 by itself.
VARNELO_INLINE __m512i Mix(__m512i x) {
    const __m512i product = _mm512_mullo_epi32(x, _mm512_or_si512(_mm512_add_epi32(x, x), _mm512_set1_epi32(1)));
    return _mm512_rol_epi32(product, kLgWordBits);
}

// One encryption round under the round keys S[2i] and S[2i+1], the roles
// then turned by one word: (A, B, C, D) becomes (B, C, D, A).
VARNELO_INLINE void Round(Group &g, __m512i keyEven, __m512i keyOdd) {
    const __m512i t = Mix(g.b);
    const __m512i u = Mix(g.d);
    const __m512i a = _mm512_add_epi32(_mm512_rolv_epi32(_mm512_xor_si512(g.a, t), u), keyEven);
    const __m512i c = _mm512_add_epi32(_mm512_rolv_epi32(_mm512_xor_si512(g.c, u), t), keyOdd);
    g.a = g.b;
    g.b = c;
    g.c = g.d;
    g.d = a;
}

// All of the cipher on `Groups` groups side by side, round by round.
template <size_t Groups>
VARNELO_INLINE void EncipherGroups(const __m512i *keys, Group (&g)[Groups]) {
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) {
        g[k].b = _mm512_add_epi32(g[k].b, keys[0]);
        g[k].d = _mm512_add_epi32(g[k].d, keys[1]);
    }
#pragma GCC unroll 20
    for (int i = 1; i <= kRounds; ++i) {
#pragma GCC unroll 8
        for (size_t k = 0; k < Groups; ++k) Round(g[k], keys[2 * i], keys[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) {
        g[k].a = _mm512_add_epi32(g[k].a, keys[2 * kRounds + 2]);
        g[k].c = _mm512_add_epi32(g[k].c, keys[2 * kRounds + 3]);
    }
}

template <size_t Groups>
VARNELO_INLINE void EncryptGroups(const __m512i *keys, const uint8_t *in, uint8_t *out) {
    Group g[Groups];
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) g[k] = LoadGroup(in + k * kGroupBytes);
    EncipherGroups<Groups>(keys, g);
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) StoreGroup(out + k * kGroupBytes, g[k]);
}

} // namespace

void EncryptBlocksAvx512(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return;
    __m512i keys[kScheduleWords];
    for (int j = 0; j < kScheduleWords; ++j) keys[j] = _mm512_set1_epi32(static_cast<int>(schedule[j]));

    // A store that straddles two cache lines costs more than one that does
    // not. When the output stands one to three blocks short of a 64-byte
    // boundary, those blocks go first, so that every full group after them
    // is stored whole lines at a time (the input too, when it is aligned as
    // the output is, as in place).
    const size_t offset = reinterpret_cast<uintptr_t>(out) % kRegisterBytes;
    if (offset % kBlockBytes == 0 && offset != 0 && count >= kGroupsPerPass * kBlocksPerGroup) {
        const size_t head = (kRegisterBytes - offset) / kBlockBytes;
        Group g[1] = {LoadPartialGroup(in, head)};
        EncipherGroups<1>(keys, g);
        StorePartialGroup(out, g[0], head);
        in += head * kBlockBytes;
        out += head * kBlockBytes;
        count -= head;
    }

    for (; count >= kGroupsPerPass * kBlocksPerGroup; count -= kGroupsPerPass * kBlocksPerGroup) {
        // A hint only, which never faults: the address, reckoned as a number,
        // may lie past the end of the input.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(in) + kPrefetchPasses * kPassBytes;
        for (size_t at = 0; at < kPassBytes; at += kCacheLine)
            _mm_prefetch(reinterpret_cast<const char *>(ahead + at), _MM_HINT_T0);
        EncryptGroups<kGroupsPerPass>(keys, in, out);
        in += kPassBytes;
        out += kPassBytes;
    }
    for (; count >= kBlocksPerGroup; count -= kBlocksPerGroup) {
        EncryptGroups<1>(keys, in, out);
        in += kGroupBytes;
        out += kGroupBytes;
    }
    if (count > 0) {
        Group g[1] = {LoadPartialGroup(in, count)};
        EncipherGroups<1>(keys, g);
        StorePartialGroup(out, g[0], count);
    }
}

} // namespace varnelo::cipher
