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
