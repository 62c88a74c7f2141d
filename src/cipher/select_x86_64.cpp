// Choosing the kernel on x86-64: CPUID tells what the processor has and
// XGETBV what state the operating system saves on a context switch. The
// choice itself is a function of those three values alone.
#include <cpuid.h>

#include "cipher/blocks.h"
#include "cipher/blocks_x86.h"

namespace varnelo::cipher {
namespace {

// CPUID leaf 1 ECX.
constexpr uint32_t kOsxsave = 1u << 27; // XGETBV usable
constexpr uint32_t kAvx = 1u << 28;
// CPUID leaf 7 sub-leaf 0 EBX.
constexpr uint32_t kAvx2 = 1u << 5;
constexpr uint32_t kAvx512F = 1u << 16;
constexpr uint32_t kAvx512VL = 1u << 31;
// XCR0: the state components the operating system saves.
constexpr uint64_t kXcr0Xmm = 1u << 1;
constexpr uint64_t kXcr0Ymm = 1u << 2;
constexpr uint64_t kXcr0Opmask = 1u << 5;
constexpr uint64_t kXcr0ZmmLow = 1u << 6;  // upper halves of ZMM0-15
constexpr uint64_t kXcr0ZmmHigh = 1u << 7; // ZMM16-31

// Returns XCR0 as `leaf1_ecx` lets it count: the value given when OSXSAVE
// and AVX are both set, 0 otherwise (XGETBV is not to be trusted, or the
// vector extensions here are not there).
uint64_t UsableState(uint32_t leaf1_ecx, uint64_t xcr0) {
    return (leaf1_ecx & (kOsxsave | kAvx)) == (kOsxsave | kAvx) ? xcr0 : 0;
}

// True when these values show AVX2 with the XMM and YMM state saved.
bool RunsAvx2(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0) {
    constexpr uint64_t kState = kXcr0Xmm | kXcr0Ymm;
    return (UsableState(leaf1_ecx, xcr0) & kState) == kState && (leaf7_ebx & kAvx2) != 0;
}

// True when these values show AVX-512F and AVX-512VL with the XMM, YMM,
// opmask and both ZMM state components saved.
bool RunsAvx512(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0) {
    constexpr uint64_t kState = kXcr0Xmm | kXcr0Ymm | kXcr0Opmask | kXcr0ZmmLow | kXcr0ZmmHigh;
    constexpr uint32_t kFeatures = kAvx512F | kAvx512VL;
    return (UsableState(leaf1_ecx, xcr0) & kState) == kState && (leaf7_ebx & kFeatures) == kFeatures;
}

// What this processor tells, as AskProcessor() reads it: ECX of CPUID leaf 1, EBX of leaf 7 sub-leaf 0
// (0 for a leaf that is missing) and XCR0, which XGETBV is asked for only
// when leaf 1 shows OSXSAVE and AVX (0 otherwise, as then it would fault).
struct CpuState {
    uint32_t leaf1_ecx = 0;
    uint32_t leaf7_ebx = 0;
    uint64_t xcr0 = 0;
};

CpuState AskProcessor() {
    CpuState s;
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) s.leaf1_ecx = ecx;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) s.leaf7_ebx = ebx;
    if ((s.leaf1_ecx & (kOsxsave | kAvx)) == (kOsxsave | kAvx)) {
        uint32_t low = 0, high = 0;
        __asm__ volatile("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
        s.xcr0 = uint64_t{high} << 32 | low;
    }
    return s;
}

} // namespace

KernelChoice ChooseKernel(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0) {
    if (RunsAvx512(leaf1_ecx, leaf7_ebx, xcr0)) return KernelChoice::kAvx512;
    if (RunsAvx2(leaf1_ecx, leaf7_ebx, xcr0)) return KernelChoice::kAvx2;
    return KernelChoice::kScalar4;
}

bool CpuHasAvx2() {
    const CpuState s = AskProcessor();
    return RunsAvx2(s.leaf1_ecx, s.leaf7_ebx, s.xcr0);
}

bool CpuHasAvx512() {
    const CpuState s = AskProcessor();
    return RunsAvx512(s.leaf1_ecx, s.leaf7_ebx, s.xcr0);
}

BlocksKernel SelectKernel() {
    const CpuState s = AskProcessor();
    switch (ChooseKernel(s.leaf1_ecx, s.leaf7_ebx, s.xcr0)) {
    case KernelChoice::kAvx512: return DecryptBlocksAvx512;
    case KernelChoice::kAvx2: return DecryptBlocksAvx2;
    case KernelChoice::kScalar4: break;
    }
    return DecryptBlocksScalar4;
}

} // namespace varnelo::cipher
