// The encryption kernels of this build for particular processors, as the
// encryption tests run them. The file that defines them is chosen by
// processor in the build, beside the library's own choice of kernels.
#pragma once

#include <vector>

#include "unit/kernels.h"

namespace varnelo::testing {

// The encryption kernels besides the portable one; none for processors that
// this build has no kernels of their own for.
std::vector<KernelUnderTest> ProcessorEncryptKernels();

} // namespace varnelo::testing
