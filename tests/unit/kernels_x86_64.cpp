// The x86-64 kernels under test, and the processor checks that choose them.
#include <gtest/gtest.h>

#include <iostream>

#include "cipher/blocks.h"
#include "cipher/blocks_x86.h"
#include "unit/kernels.h"

namespace varnelo::testing {

std::vector<KernelUnderTest> ProcessorKernels() {
    return {
        {"Avx2", cipher::DecryptBlocksAvx2, cipher::CpuHasAvx2, "AVX2"},
        {"Avx512", cipher::DecryptBlocksAvx512, cipher::CpuHasAvx512, "AVX-512F and AVX-512VL"},
    };
}

namespace {

namespace cipher = varnelo::cipher;

// The library's own checks agree with the compiler runtime's, which reads
// CPUID and XGETBV in its own way.
TEST(CpuChecks, AgreeWithTheCompilerRuntime) {
    __builtin_cpu_init();
    EXPECT_EQ(cipher::CpuHasAvx2(), __builtin_cpu_supports("avx2") != 0);
    EXPECT_EQ(cipher::CpuHasAvx512(),
              __builtin_cpu_supports("avx512f") != 0 && __builtin_cpu_supports("avx512vl") != 0);
}

// The choice from CPUID leaf 1 ECX, leaf 7 EBX and XCR0: a kernel only when
// the processor has its instructions and the operating system saves every
// register state that they touch.
TEST(CpuChecks, ChoiceFollowsFeaturesAndSavedState) {
    using cipher::KernelChoice;
    // Leaf 1 ECX.
    constexpr uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28, kLeaf1 = kOsxsave | kAvx;
    // Leaf 7 EBX.
    constexpr uint32_t kAvx2 = 1u << 5, kF = 1u << 16, kVl = 1u << 31, kAll7 = kAvx2 | kF | kVl;
    // XCR0: x87 (bit 0) and SSE state, AVX state, opmask, ZMM upper halves,
    // ZMM16-31.
    constexpr uint64_t kX87 = 1, kXmm = 1 << 1, kYmm = 1 << 2, kOpmask = 1 << 5, kZmmLow = 1 << 6,
                       kZmmHigh = 1 << 7;
    constexpr uint64_t kAvxState = kX87 | kXmm | kYmm;
    constexpr uint64_t kFullState = kAvxState | kOpmask | kZmmLow | kZmmHigh;
    struct Case {
        const char *what;
        uint32_t leaf1_ecx, leaf7_ebx;
        uint64_t xcr0;
        KernelChoice want;
    } cases[] = {
        {"nothing", 0, 0, 0, KernelChoice::kScalar4},
        {"everything", kLeaf1, kAll7, kFullState, KernelChoice::kAvx512},
        {"every bit set", ~0u, ~0u, ~uint64_t{0}, KernelChoice::kAvx512},
        {"no OSXSAVE: XCR0 is not to be trusted", kAvx, kAll7, kFullState, KernelChoice::kScalar4},
        {"no AVX in leaf 1", kOsxsave, kAll7, kFullState, KernelChoice::kScalar4},
        {"OSXSAVE but nothing saved", kLeaf1, kAll7, 0, KernelChoice::kScalar4},
        {"AVX2, YMM saved", kLeaf1, kAvx2, kAvxState, KernelChoice::kAvx2},
        {"AVX2 without YMM state", kLeaf1, kAvx2, kX87 | kXmm, KernelChoice::kScalar4},
        {"AVX2 without XMM state", kLeaf1, kAvx2, kX87 | kYmm, KernelChoice::kScalar4},
        {"AVX2 without YMM state, the AVX-512 state saved", kLeaf1, kAll7, kFullState & ~kYmm,
         KernelChoice::kScalar4},
        {"no AVX2, no AVX-512", kLeaf1, 0, kFullState, KernelChoice::kScalar4},
        {"AVX-512F without VL", kLeaf1, kAvx2 | kF, kFullState, KernelChoice::kAvx2},
        {"AVX-512VL without F", kLeaf1, kAvx2 | kVl, kFullState, KernelChoice::kAvx2},
        {"AVX-512 without opmask state", kLeaf1, kAll7, kFullState & ~kOpmask, KernelChoice::kAvx2},
        {"AVX-512 without the ZMM upper halves", kLeaf1, kAll7, kFullState & ~kZmmLow, KernelChoice::kAvx2},
        {"AVX-512 without ZMM16-31", kLeaf1, kAll7, kFullState & ~kZmmHigh, KernelChoice::kAvx2},
        {"AVX-512 with only the AVX state", kLeaf1, kAll7, kAvxState, KernelChoice::kAvx2},
        {"AVX-512 with more state above it (PKRU, AMX)", kLeaf1, kAll7, kFullState | 1 << 9 | 3 << 17,
         KernelChoice::kAvx512},
        {"AVX-512 with the upper half of XCR0 set", kLeaf1, kAll7, kFullState | uint64_t{1} << 62,
         KernelChoice::kAvx512},
        {"AVX-512 state missing from the low half, set in the high one", kLeaf1, kAll7,
         (kAvxState) | (kOpmask | kZmmLow | kZmmHigh) << 32, KernelChoice::kAvx2},
        {"no OSXSAVE, everything else", ~kOsxsave, ~0u, ~uint64_t{0}, KernelChoice::kScalar4},
    };
    auto name = [](KernelChoice k) {
        return k == KernelChoice::kAvx512 ? "AVX-512" : k == KernelChoice::kAvx2 ? "AVX2" : "scalar-4";
    };
    for (const Case &c : cases)
        EXPECT_STREQ(name(cipher::ChooseKernel(c.leaf1_ecx, c.leaf7_ebx, c.xcr0)), name(c.want)) << c.what;
}

// The widest kernel the processor runs is the one chosen.
TEST(CpuChecks, TheWidestKernelThatRunsIsChosen) {
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    const bool avx2 = __builtin_cpu_supports("avx2");
    const cipher::BlocksKernel expected = avx512 ? cipher::DecryptBlocksAvx512
                                          : avx2 ? cipher::DecryptBlocksAvx2
                                                 : cipher::DecryptBlocksScalar4;
    EXPECT_EQ(cipher::SelectKernel(), expected);
    std::cout << "[ INFO     ] the dispatcher runs the "
              << (avx512 ? "AVX-512" : avx2 ? "AVX2" : "scalar-4") << " kernel on this processor\n";
}

} // namespace
} // namespace varnelo::testing
