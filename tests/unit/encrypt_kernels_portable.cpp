// Processors that this build has no encryption kernels of their own for:
// only the portable kernel, which the dispatcher always chooses.
#include <gtest/gtest.h>

#include "cipher/encrypt.h"
#include "unit/encrypt_kernels.h"

namespace varnelo::testing {

std::vector<KernelUnderTest> ProcessorEncryptKernels() { return {}; }

namespace {

TEST(EncryptCpuChecks, ThePortableKernelIsChosen) {
    EXPECT_EQ(varnelo::cipher::SelectEncryptKernel(), varnelo::cipher::EncryptBlocksScalar4);
}

} // namespace
} // namespace varnelo::testing
