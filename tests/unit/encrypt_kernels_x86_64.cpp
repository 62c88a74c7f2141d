// The x86-64 encryption kernels under test, and the choice among them.
#include <gtest/gtest.h>

#include <iostream>

#include "cipher/blocks_x86.h"
#include "cipher/encrypt.h"
#include "cipher/encrypt_x86.h"
#include "unit/encrypt_kernels.h"

namespace varnelo::testing {

std::vector<KernelUnderTest> ProcessorEncryptKernels() {
    return {
        {"Avx2", cipher::EncryptBlocksAvx2, cipher::CpuHasAvx2, "AVX2"},
        {"Avx512", cipher::EncryptBlocksAvx512, cipher::CpuHasAvx512, "AVX-512F and AVX-512VL"},
    };
}

namespace {

namespace cipher = varnelo::cipher;

// The widest kernel the processor runs is the one chosen, by the compiler
// runtime's reading of CPUID and XGETBV.
TEST(EncryptCpuChecks, TheWidestKernelThatRunsIsChosen) {
    __builtin_cpu_init();
    const bool avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
    const bool avx2 = __builtin_cpu_supports("avx2");
    const cipher::EncryptKernel expected = avx512 ? cipher::EncryptBlocksAvx512
                                           : avx2 ? cipher::EncryptBlocksAvx2
                                                  : cipher::EncryptBlocksScalar4;
    EXPECT_EQ(cipher::SelectEncryptKernel(), expected);
    std::cout << "[ INFO     ] EncryptBlocks runs the " << (avx512 ? "AVX-512" : avx2 ? "AVX2" : "scalar-4")
              << " kernel on this processor\n";
}

} // namespace
} // namespace varnelo::testing
