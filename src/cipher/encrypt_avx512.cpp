// The AVX-512 encryption kernel: sixteen blocks to a group of four ZMM
// registers, one 32-bit lane per block and one register per RC6 word (A, B,
// C, D), with several groups interleaved so that the multiplies and
// rotations of one group overlap the others'. The decryption kernel
// (blocks_avx512.cpp) run backwards; it needs AVX-512F and AVX-512VL only.
// This is the only encryption file built for AVX-512; nothing here runs
// unless CpuHasAvx512() said so.
#include <immintrin.h>

#include <cstdint>
#include <new>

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
// Between rounds, words B and D still lack the round key that the round
// before them adds (see Round).
struct Group {
    __m512i a, b, c, d;
};

// The keys a round adds to words B and D before it uses them, and twice
// each key plus one: round i (from 1) adds those of round i - 1's new C and
// new A, S[2i - 1] and S[2i - 2]; round 1 adds S[0] and S[1], as the
// cipher's whitening does.
struct RoundKeys {
    __m512i b, bTwicePlusOne, d, dTwicePlusOne;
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
// A, B, C and D (S[42], S[41], S[43], S[40]). The rounds read them from
// memory, so they are placed on a 64-byte boundary (KeyStorage): a stack
// that is aligned to 16 bytes only, as on Windows, would leave most of them
// across two cache lines, and every read of one would cost two.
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

VARNELO_INLINE __m512i Broadcast(uint32_t word) { return _mm512_set1_epi32(static_cast<int>(word)); }

VARNELO_INLINE void ExpandKeys(const uint32_t *S, Keys &keys) {
    for (int i = 1; i <= kRounds; ++i) {
        const uint32_t kb = i == 1 ? S[0] : S[2 * i - 1];
        const uint32_t kd = i == 1 ? S[1] : S[2 * i - 2];
        keys.round[i - 1] = {Broadcast(kb), Broadcast(2 * kb + 1), Broadcast(kd), Broadcast(2 * kd + 1)};
    }
    keys.finish[0] = Broadcast(S[2 * kRounds + 2]);
    keys.finish[1] = Broadcast(S[2 * kRounds + 1]);
    keys.finish[2] = Broadcast(S[2 * kRounds + 3]);
    keys.finish[3] = Broadcast(S[2 * kRounds]);
}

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

} // namespace

void EncryptBlocksAvx512(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return;
    KeyStorage storage;
    Keys &keys = storage.keys();
    ExpandKeys(schedule, keys);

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

    const Keys *passKeys = &keys;
    for (; count >= kGroupsPerPass * kBlocksPerGroup; count -= kGroupsPerPass * kBlocksPerGroup) {
        // A hint only, which never faults: the address, reckoned as a number,
        // may lie past the end of the input.
        const uintptr_t ahead = reinterpret_cast<uintptr_t>(in) + kPrefetchPasses * kPassBytes;
        for (size_t at = 0; at < kPassBytes; at += kCacheLine)
            _mm_prefetch(reinterpret_cast<const char *>(ahead + at), _MM_HINT_T0);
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
    if (count > 0) {
        Group g[1] = {LoadPartialGroup(in, count)};
        EncipherGroups<1>(keys, g);
        StorePartialGroup(out, g[0], count);
    }
}

} // namespace varnelo::cipher
