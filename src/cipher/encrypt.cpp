// RC6 encryption: the one-block operation, the portable kernel and the
// dispatcher. The kernels for particular processors live in files of their
// own (encrypt_avx2.cpp, encrypt_avx512.cpp), and so does the choice among
// them (encrypt_select_*.cpp).
#include "cipher/encrypt.h"

#include "cipher/words.h"

namespace varnelo::cipher {
namespace {

// One round with the words in the roles A, B, C and D. The new A and C are
// written in place, and the caller turns the roles by one word (B becomes
// A, C becomes B, and so on), so they come back to where they started every
// fourth round.
inline void Round(uint32_t &a, uint32_t b, uint32_t &c, uint32_t d, const uint32_t *roundKeys) {
    const uint32_t t = Mix(b);
    const uint32_t u = Mix(d);
    a = RotlBy(a ^ t, u) + roundKeys[0];
    c = RotlBy(c ^ u, t) + roundKeys[1];
}

// Enciphers `N` consecutive blocks in lockstep, so that the processor can
// overlap their rounds. Every input word is loaded before any is stored.
template <size_t N>
inline void EncryptLanes(const uint32_t *S, const uint8_t *in, uint8_t *out) {
    static_assert(kRounds % 4 == 0, "the rounds go in steps of four");
    uint32_t A[N], B[N], C[N], D[N];
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) {
        const uint8_t *p = in + k * kBlockBytes;
        A[k] = LoadLe32(p);
        B[k] = LoadLe32(p + 4) + S[0];
        C[k] = LoadLe32(p + 8);
        D[k] = LoadLe32(p + 12) + S[1];
    }
    for (int i = 1; i <= kRounds; i += 4) {
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(A[k], B[k], C[k], D[k], S + 2 * i);
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(B[k], C[k], D[k], A[k], S + 2 * (i + 1));
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(C[k], D[k], A[k], B[k], S + 2 * (i + 2));
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(D[k], A[k], B[k], C[k], S + 2 * (i + 3));
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) {
        uint8_t *p = out + k * kBlockBytes;
        StoreLe32(p, A[k] + S[2 * kRounds + 2]);
        StoreLe32(p + 4, B[k]);
        StoreLe32(p + 8, C[k] + S[2 * kRounds + 3]);
        StoreLe32(p + 12, D[k]);
    }
}

} // namespace

// Returns 0 with the ciphertext of `in` in `out`; 166 (nothing written) when
// an argument is null. The rounds are written out one by one as the cipher
// defines them, apart from the kernels' interleaving, and all four input
// words are loaded before any output byte is stored, so `out` may alias `in`.
int32_t encrypt(const uint32_t *S, const uint8_t *in, uint8_t *out) {
    if (S == nullptr || in == nullptr || out == nullptr) return kEncryptNullArgument;

    uint32_t A = LoadLe32(in), B = LoadLe32(in + 4);
    uint32_t C = LoadLe32(in + 8), D = LoadLe32(in + 12);

    B += S[0];
    D += S[1];
    for (int i = 1; i <= kRounds; ++i) {
        const uint32_t t = Mix(B);
        const uint32_t u = Mix(D);
        A = RotlBy(A ^ t, u) + S[2 * i];
        C = RotlBy(C ^ u, t) + S[2 * i + 1];
        const uint32_t a0 = A;
        A = B;
        B = C;
        C = D;
        D = a0;
    }
    A += S[2 * kRounds + 2];
    C += S[2 * kRounds + 3];

    StoreLe32(out, A);
    StoreLe32(out + 4, B);
    StoreLe32(out + 8, C);
    StoreLe32(out + 12, D);
    return 0;
}

void EncryptBlocksScalar4(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    RunScalar4<EncryptLanes<kScalarLanes>, EncryptLanes<1>>(schedule, in, out, count);
}

int32_t EncryptBlocks(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return 0;
    if (schedule == nullptr || in == nullptr || out == nullptr) return kEncryptNullArgument;
    ChosenKernel<SelectEncryptKernel>()(schedule, in, out, count);
    return 0;
}

} // namespace varnelo::cipher
