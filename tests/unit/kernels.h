// The kernels of this build for particular processors, as the kernel tests
// run them. The file that defines ProcessorKernels() is chosen by processor
// in the build, beside the library's own choice of kernels.
#pragma once

#include <ostream>
#include <vector>

#include "cipher/blocks.h"

namespace varnelo::testing {

struct KernelUnderTest {
    const char *name;
    cipher::BlocksKernel run;
    bool (*runsHere)(); // null: any processor runs it
    const char *needs;  // what a processor that cannot run it lacks
};

inline void PrintTo(const KernelUnderTest &kernel, std::ostream *os) { *os << kernel.name; }

// The kernels besides the portable one; none for processors that this build
// has no kernels of their own for.
std::vector<KernelUnderTest> ProcessorKernels();

} // namespace varnelo::testing
