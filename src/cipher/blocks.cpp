// Runs of RC6 blocks: the dispatcher, the portable kernel and the processor
// check. The AVX2 kernel lives in blocks_avx2.cpp, the one file built for AVX2.
#include "cipher/blocks.h"

#include <bit>

#include <cpuid.h>

#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

constexpr int kLgWordBits = 5;    // log2 of the 32-bit word size
constexpr size_t kScalarLanes = 4; // blocks deciphered side by side

inline uint32_t LoadLe32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void StoreLe32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

// (x * (2x + 1)) rotated left by lg w: the value both half-rounds feed on.
inline uint32_t Mix(uint32_t x) { return std::rotl(x * (2 * x + 1), kLgWordBits); }

inline uint32_t RotrBy(uint32_t x, uint32_t amount) { return std::rotr(x, int(amount & 31)); }

// Deciphers `N` consecutive blocks in lockstep, so that the processor can
// overlap their rounds. Every input word is loaded before any is stored.
template <size_t N>
inline void DecryptLanes(const uint32_t *S, const uint8_t *in, uint8_t *out) {
    uint32_t A[N], B[N], C[N], D[N];
#pragma GCC unroll 4
    for (size_t k = 0; k < N; ++k) {
        const uint8_t *p = in + k * kBlockBytes;
        A[k] = LoadLe32(p) - S[2 * kRounds + 2];
        B[k] = LoadLe32(p + 4);
        C[k] = LoadLe32(p + 8) - S[2 * kRounds + 3];
        D[k] = LoadLe32(p + 12);
    }
    for (int i = kRounds; i >= 1; --i) {
#pragma GCC unroll 4
        for (size_t k = 0; k < N; ++k) {
            const uint32_t t = Mix(A[k]);
            const uint32_t u = Mix(C[k]);
            const uint32_t a = RotrBy(D[k] - S[2 * i], u) ^ t;
            const uint32_t c = RotrBy(B[k] - S[2 * i + 1], t) ^ u;
            D[k] = C[k];
            B[k] = A[k];
            A[k] = a;
            C[k] = c;
        }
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

using Kernel = void (*)(const uint32_t *, const uint8_t *, uint8_t *, size_t);

// The kernel for this processor, chosen on the first call; the static's
// initialisation is thread-safe and it is never written afterwards.
Kernel FastestKernel() {
    static const Kernel kernel = CpuHasAvx2() ? DecryptBlocksAvx2 : DecryptBlocksScalar4;
    return kernel;
}

} // namespace

void DecryptBlocksScalar4(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    for (; count >= kScalarLanes; count -= kScalarLanes) {
        DecryptLanes<kScalarLanes>(schedule, in, out);
        in += kScalarLanes * kBlockBytes;
        out += kScalarLanes * kBlockBytes;
    }
    for (; count > 0; --count) {
        DecryptLanes<1>(schedule, in, out);
        in += kBlockBytes;
        out += kBlockBytes;
    }
}

// Leaf 1 ECX: bit 27 OSXSAVE (XGETBV usable), bit 28 AVX. XCR0 bits 1 and 2:
// the OS saves XMM and the upper YMM halves. Leaf 7 sub-leaf 0 EBX bit 5: AVX2.
bool CpuHasAvx2() {
    constexpr unsigned kOsxsave = 1u << 27;
    constexpr unsigned kAvx = 1u << 28;
    constexpr uint32_t kXcr0XmmYmm = (1u << 1) | (1u << 2);
    constexpr unsigned kAvx2 = 1u << 5;

    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
    if ((ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return false;

    uint32_t xcr0 = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    if ((xcr0 & kXcr0XmmYmm) != kXcr0XmmYmm) return false;

    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
    return (ebx & kAvx2) != 0;
}

int32_t DecryptBlocks(const CipherContext &ctx, const uint8_t *in, uint8_t *out, size_t count) {
    if (count == 0) return 0;
    if (in == nullptr || out == nullptr || ctx.decrypt == nullptr) return kDecryptNullArgument;

    if (ctx.decrypt == decrypt) {
        if (ctx.schedule == nullptr) return kDecryptNullArgument;
        FastestKernel()(ctx.schedule, in, out, count);
        return 0;
    }
    for (size_t i = 0; i < count; ++i) {
        const int32_t status = ctx.decrypt(ctx.schedule, in + i * kBlockBytes, out + i * kBlockBytes);
        if (status != 0) return status;
    }
    return 0;
}

} // namespace varnelo::cipher
