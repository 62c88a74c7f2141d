// Processors that this build has no kernels of their own for: only the
// portable kernel, which the dispatcher always chooses.
#include <gtest/gtest.h>

#include "cipher/blocks.h"
#include "unit/kernels.h"

namespace varnelo::testing {

std::vector<KernelUnderTest> ProcessorKernels() { return {}; }

namespace {

TEST(CpuChecks, ThePortableKernelIsChosen) {
    EXPECT_EQ(varnelo::cipher::SelectKernel(), varnelo::cipher::DecryptBlocksScalar4);
}

} // namespace
} // namespace varnelo::testing
