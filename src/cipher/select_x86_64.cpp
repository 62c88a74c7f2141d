// Choosing the kernel on x86-64: CPUID tells what the processor has and
// XGETBV what state the operating system saves on a context switch.
#include <cpuid.h>

#include "cipher/blocks.h"
#include "cipher/blocks_x86.h"

namespace varnelo::cipher {
namespace {

// CPUID leaf 1 ECX.
constexpr unsigned kOsxsave = 1u << 27; // XGETBV usable
constexpr unsigned kAvx = 1u << 28;
// CPUID leaf 7 sub-leaf 0 EBX.
constexpr unsigned kAvx2 = 1u << 5;
constexpr unsigned kAvx512F = 1u << 16;
constexpr unsigned kAvx512VL = 1u << 31;
// XCR0: the state components the operating system saves.
constexpr uint32_t kXcr0Xmm = 1u << 1;
constexpr uint32_t kXcr0Ymm = 1u << 2;
constexpr uint32_t kXcr0Opmask = 1u << 5;
constexpr uint32_t kXcr0ZmmLow = 1u << 6;  // upper halves of ZMM0-15
constexpr uint32_t kXcr0ZmmHigh = 1u << 7; // ZMM16-31

// Returns the low half of XCR0 once CPUID leaf 1 shows OSXSAVE (and, for
// the vector extensions here, AVX); 0 when it does not, or when leaf 1 is
// missing, as then XGETBV would fault.
uint32_t SavedState() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return 0;
    if ((ecx & (kOsxsave | kAvx)) != (kOsxsave | kAvx)) return 0;
    uint32_t xcr0 = 0, xcr0High = 0;
    __asm__ volatile("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
    return xcr0;
}

// Returns EBX of CPUID leaf 7 sub-leaf 0, or 0 when the leaf is missing.
unsigned ExtendedFeatures() {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return 0;
    return ebx;
}

} // namespace

bool CpuHasAvx2() {
    constexpr uint32_t kState = kXcr0Xmm | kXcr0Ymm;
    if ((SavedState() & kState) != kState) return false;
    return (ExtendedFeatures() & kAvx2) != 0;
}

bool CpuHasAvx512() {
    constexpr uint32_t kState = kXcr0Xmm | kXcr0Ymm | kXcr0Opmask | kXcr0ZmmLow | kXcr0ZmmHigh;
    if ((SavedState() & kState) != kState) return false;
    constexpr unsigned kFeatures = kAvx512F | kAvx512VL;
    return (ExtendedFeatures() & kFeatures) == kFeatures;
}

// AVX-512 first, then AVX2, then the portable kernel.
BlocksKernel SelectKernel() {
    if (CpuHasAvx512()) return DecryptBlocksAvx512;
    if (CpuHasAvx2()) return DecryptBlocksAvx2;
    return DecryptBlocksScalar4;
}

} // namespace varnelo::cipher
