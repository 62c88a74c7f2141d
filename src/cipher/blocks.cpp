// Runs of RC6 blocks: the dispatcher and the portable kernel. The kernels
// for particular processors live in files of their own (blocks_avx2.cpp,
// blocks_avx512.cpp), and so does the choice among them (select_*.cpp).
#include "cipher/blocks.h"

#include "cipher/rc6.h"
#include "cipher/words.h"

namespace varnelo::cipher {
namespace {

// One round with the words in the roles A, B, C and D. The new A is written
// over d and the new C over b, so the roles turn by one word each round and
// come back to where they started every fourth round.
inline void Round(uint32_t &a, uint32_t &b, uint32_t &c, uint32_t &d, const uint32_t *roundKeys) {
    const uint32_t t = Mix(a);
    const uint32_t u = Mix(c);
    d = RotrBy(d - roundKeys[0], u) ^ t;
    b = RotrBy(b - roundKeys[1], t) ^ u;
}

// Deciphers `N` consecutive blocks in lockstep, so that the processor can
// overlap their rounds. Every input word is loaded before any is stored.
template <size_t N>
inline void DecryptLanes(const uint32_t *S, const uint8_t *in, uint8_t *out) {
    static_assert(kRounds % 4 == 0, "the rounds go in steps of four");
    uint32_t A[N], B[N], C[N], D[N];
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) {
        const uint8_t *p = in + k * kBlockBytes;
        A[k] = LoadLe32(p) - S[2 * kRounds + 2];
        B[k] = LoadLe32(p + 4);
        C[k] = LoadLe32(p + 8) - S[2 * kRounds + 3];
        D[k] = LoadLe32(p + 12);
    }
    for (int i = kRounds; i >= 1; i -= 4) {
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(A[k], B[k], C[k], D[k], S + 2 * i);
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(D[k], A[k], B[k], C[k], S + 2 * (i - 1));
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(C[k], D[k], A[k], B[k], S + 2 * (i - 2));
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) Round(B[k], C[k], D[k], A[k], S + 2 * (i - 3));
    }
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) {
        uint8_t *p = out + k * kBlockBytes;
        StoreLe32(p, A[k]);
        StoreLe32(p + 4, B[k] - S[0]);
        StoreLe32(p + 8, C[k]);
        StoreLe32(p + 12, D[k] - S[1]);
    }
}

} // namespace

void DecryptBlocksScalar4(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    RunScalar4<DecryptLanes<kScalarLanes>, DecryptLanes<1>>(schedule, in, out, count);
}

int32_t DecryptBlocks(const CipherContext &ctx, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return 0;
    if (in == nullptr || out == nullptr || ctx.decrypt == nullptr) return kDecryptNullArgument;

    if (ctx.decrypt == decrypt) {
        if (ctx.schedule == nullptr) return kDecryptNullArgument;
        ChosenKernel<SelectKernel>()(ctx.schedule, in, out, count);
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const int32_t status = ctx.decrypt(ctx.schedule, in + i * kBlockBytes, out + i * kBlockBytes);
        if (status != 0) return status;
    }
    return 0;
}

} // namespace varnelo::cipher
