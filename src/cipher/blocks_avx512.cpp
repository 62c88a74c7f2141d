// The AVX-512 kernel: sixteen blocks to a group of four ZMM registers, one
// 32-bit lane per block and one register per RC6 word (A, B, C, D), with
// several groups interleaved so that the multiplies and rotations of one
// group overlap the others'. It needs AVX-512F and AVX-512VL only (32-bit
// element masks, no byte masks). This is the only file built for AVX-512;
// nothing here runs unless CpuHasAvx512() said so.
#include "cipher/blocks_x86.h"
#include "cipher/groups_avx512.h"
#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

// (x * (2x + 1)) rotated left by lg w. Its low five bits are the amount of
// the data-dependent rotation, which vprorvd takes modulo 32 by itself.
VARNELO_INLINE __m512i Mix(__m512i x) {
    const __m512i product = _mm512_mullo_epi32(x, _mm512_or_si512(_mm512_add_epi32(x, x), _mm512_set1_epi32(1)));
    return _mm512_rol_epi32(product, kLgWordBits);
}

// One decryption round under the round keys S[2i] and S[2i+1].
VARNELO_INLINE void Round(Group &g, __m512i keyEven, __m512i keyOdd) {
    const __m512i t = Mix(g.a);
    const __m512i u = Mix(g.c);
    const __m512i a = _mm512_xor_si512(_mm512_rorv_epi32(_mm512_sub_epi32(g.d, keyEven), u), t);
    const __m512i c = _mm512_xor_si512(_mm512_rorv_epi32(_mm512_sub_epi32(g.b, keyOdd), t), u);
    g.d = g.c;
    g.b = g.a;
    g.a = a;
    g.c = c;
}

// All of the cipher on `Groups` groups side by side, round by round.
template <size_t Groups>
VARNELO_INLINE void DecipherGroups(const __m512i *keys, Group (&g)[Groups]) {
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) {
        g[k].a = _mm512_sub_epi32(g[k].a, keys[2 * kRounds + 2]);
        g[k].c = _mm512_sub_epi32(g[k].c, keys[2 * kRounds + 3]);
    }
#pragma GCC unroll 20
    for (int i = kRounds; i >= 1; --i) {
#pragma GCC unroll 8
        for (size_t k = 0; k < Groups; ++k) Round(g[k], keys[2 * i], keys[2 * i + 1]);
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) {
        g[k].b = _mm512_sub_epi32(g[k].b, keys[0]);
        g[k].d = _mm512_sub_epi32(g[k].d, keys[1]);
    }
}

template <size_t Groups>
VARNELO_INLINE void DecryptGroups(const __m512i *keys, const uint8_t *in, uint8_t *out) {
    Group g[Groups];
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) g[k] = LoadGroup(in + k * kGroupBytes);
    DecipherGroups<Groups>(keys, g);
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) StoreGroup(out + k * kGroupBytes, g[k]);
}

// Deciphers the first `blocks` (fewer than 16) blocks at `in` into `out`,
// reading and writing nothing past them.
VARNELO_INLINE void DecryptPartialGroup(const __m512i *keys, const uint8_t *in, uint8_t *out, size_t blocks) {
    Group g[1] = {LoadPartialGroup(in, blocks)};
    DecipherGroups<1>(keys, g);
    StorePartialGroup(out, g[0], blocks);
}

} // namespace

void DecryptBlocksAvx512(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return;
    __m512i keys[kScheduleWords];
    for (int j = 0; j < kScheduleWords; ++j) keys[j] = Broadcast(schedule[j]);

    // A store that straddles two cache lines costs more than one that does
    // not. When the output stands one to three blocks short of a 64-byte
    // boundary, those blocks go first, so that every full group after them
    // is stored whole lines at a time (the input too, when it is aligned as
    // the output is, as in place).
    const size_t offset = reinterpret_cast<uintptr_t>(out) % kRegisterBytes;
    if (offset % kBlockBytes == 0 && offset != 0 && count >= kGroupsPerPass * kBlocksPerGroup) {
        const size_t head = (kRegisterBytes - offset) / kBlockBytes;
        DecryptPartialGroup(keys, in, out, head);
        in += head * kBlockBytes;
        out += head * kBlockBytes;
        count -= head;
    }

    for (; count >= kGroupsPerPass * kBlocksPerGroup; count -= kGroupsPerPass * kBlocksPerGroup) {
        PrefetchAhead(in);
        DecryptGroups<kGroupsPerPass>(keys, in, out);
        in += kPassBytes;
        out += kPassBytes;
    }
    for (; count >= kBlocksPerGroup; count -= kBlocksPerGroup) {
        DecryptGroups<1>(keys, in, out);
        in += kGroupBytes;
        out += kGroupBytes;
    }
    if (count > 0) DecryptPartialGroup(keys, in, out, count);
}

} // namespace varnelo::cipher
