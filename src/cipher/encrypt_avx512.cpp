// The AVX-512 encryption kernel: sixteen blocks to a group of four ZMM
// registers, one 32-bit lane per block and one register per RC6 word (A, B,
// C, D), with several groups interleaved so that the multiplies and
// rotations of one group overlap the others'. The decryption kernel
// (blocks_avx512.cpp) run backwards; it needs AVX-512F and AVX-512VL only.
// This is the only encryption file built for AVX-512; nothing here runs
// unless CpuHasAvx512() said so.
#include <cstdint>
#include <new>

#include "cipher/encrypt_keys.h"
#include "cipher/encrypt_x86.h"
#include "cipher/groups_avx512.h"
#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

// The keys a round adds to words B and D before it uses them, and twice
// each key plus one (see ExpandKeys). Between rounds, words B and D of a
// group still lack the round key that the round before them adds (see
// Round).
struct RoundKeys {
    __m512i b, bTwicePlusOne, d, dTwicePlusOne;
};

// Of the word x = y + k (y lacking its key k): x, and (x * (2x + 1))
// rotated left by lg w, whose low five bits are the amount of the
// data-dependent rotation (vprolvd takes it modulo 32 by itself). 2x + 1 is
// reckoned as 2y + (2k + 1), beside the key's addition rather than after it.
struct Mixed {
    __m512i word, mix;
};

VARNELO_INLINE Mixed Mix(__m512i y, __m512i key, __m512i keyTwicePlusOne) {
    const __m512i x = _mm512_add_epi32(y, key);
    const __m512i twicePlusOne = _mm512_add_epi32(_mm512_add_epi32(y, y), keyTwicePlusOne);
    return {x, _mm512_rol_epi32(_mm512_mullo_epi32(x, twicePlusOne), kLgWordBits)};
}

// One encryption round, the roles then turned by one word: (A, B, C, D)
// becomes (B, C, D, A). The new A and C are left without their round keys
// S[2i] and S[2i+1], which the next round adds as they become D and B (or
// the finish, after the last), so that the addition stands beside the
// multiply's operand rather than before it on the longest path.
VARNELO_INLINE void Round(Group &g, const RoundKeys &k) {
    const Mixed t = Mix(g.b, k.b, k.bTwicePlusOne);
    const Mixed u = Mix(g.d, k.d, k.dTwicePlusOne);
    const __m512i a = _mm512_rolv_epi32(_mm512_xor_si512(g.a, t.mix), u.mix);
    const __m512i c = _mm512_rolv_epi32(_mm512_xor_si512(g.c, u.mix), t.mix);
    g.a = t.word;
    g.b = c;
    g.c = u.word;
    g.d = a;
}

// The broadcast keys: those of each round, and the four the finish adds to
// A, B, C and D. The rounds read them from memory, so they are placed on a
// 64-byte boundary (KeyStorage): a stack that is aligned to 16 bytes only,
// as on Windows, would leave most of them across two cache lines, and every
// read of one would cost two.
struct Keys {
    RoundKeys round[kRounds];
    __m512i finish[4];
};

// Room for a Keys on a 64-byte boundary, whatever the stack's alignment.
class KeyStorage {
  public:
    // Makes the Keys in the room and returns them; called once.
    Keys &keys() {
        const uintptr_t at = reinterpret_cast<uintptr_t>(raw_);
        return *new (raw_ + (kRegisterBytes - at % kRegisterBytes) % kRegisterBytes) Keys;
    }

  private:
    unsigned char raw_[sizeof(Keys) + kRegisterBytes];
};

// All of the cipher on `Groups` groups side by side, round by round.
template <size_t Groups>
VARNELO_INLINE void EncipherGroups(const Keys &keys, Group (&g)[Groups]) {
#pragma GCC unroll 20
    for (int i = 0; i < kRounds; ++i) {
#pragma GCC unroll 8
        for (size_t k = 0; k < Groups; ++k) Round(g[k], keys.round[i]);
    }
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) {
        g[k].a = _mm512_add_epi32(g[k].a, keys.finish[0]);
        g[k].b = _mm512_add_epi32(g[k].b, keys.finish[1]);
        g[k].c = _mm512_add_epi32(g[k].c, keys.finish[2]);
        g[k].d = _mm512_add_epi32(g[k].d, keys.finish[3]);
    }
}

template <size_t Groups>
VARNELO_INLINE void EncryptGroups(const Keys &keys, const uint8_t *in, uint8_t *out) {
    Group g[Groups];
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) g[k] = LoadGroup(in + k * kGroupBytes);
    EncipherGroups<Groups>(keys, g);
#pragma GCC unroll 8
    for (size_t k = 0; k < Groups; ++k) StoreGroup(out + k * kGroupBytes, g[k]);
}

// Enciphers the first `blocks` (fewer than 16) blocks at `in` into `out`,
// reading and writing nothing past them.
VARNELO_INLINE void EncryptPartialGroup(const Keys &keys, const uint8_t *in, uint8_t *out, size_t blocks) {
    Group g[1] = {LoadPartialGroup(in, blocks)};
    EncipherGroups<1>(keys, g);
    StorePartialGroup(out, g[0], blocks);
}

} // namespace

void EncryptBlocksAvx512(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return;
    KeyStorage storage;
    Keys &keys = storage.keys();
    ExpandKeys<Broadcast>(schedule, keys);

    // The one to three blocks that bring the output to a 64-byte boundary
    // go first, as in DecryptBlocksAvx512.
    const size_t offset = reinterpret_cast<uintptr_t>(out) % kRegisterBytes;
    if (offset % kBlockBytes == 0 && offset != 0 && count >= kGroupsPerPass * kBlocksPerGroup) {
        const size_t head = (kRegisterBytes - offset) / kBlockBytes;
        EncryptPartialGroup(keys, in, out, head);
        in += head * kBlockBytes;
        out += head * kBlockBytes;
        count -= head;
    }

    const Keys *passKeys = &keys;
    for (; count >= kGroupsPerPass * kBlocksPerGroup; count -= kGroupsPerPass * kBlocksPerGroup) {
        PrefetchAhead(in);
        // Hides from the compiler that the keys are the same on every
        // pass, so that each pass reads them from the aligned table rather
        // than from copies kept in stack slots, which are not aligned.
        __asm__("" : "+r"(passKeys));
        EncryptGroups<kGroupsPerPass>(*passKeys, in, out);
        in += kPassBytes;
        out += kPassBytes;
    }
    for (; count >= kBlocksPerGroup; count -= kBlocksPerGroup) {
        __asm__("" : "+r"(passKeys));
        EncryptGroups<1>(*passKeys, in, out);
        in += kGroupBytes;
        out += kGroupBytes;
    }
    if (count > 0) EncryptPartialGroup(keys, in, out, count);
}

} // namespace varnelo::cipher
