// The kernels for x86-64 processors with vector extensions, and the checks
// that tell whether this processor and its operating system can run them.
// Built for x86-64 only. Each kernel file is built for its own instruction
// set; call a kernel only when its check has said yes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/blocks.h"

namespace varnelo::cipher {

// Eight blocks to a set of AVX2 registers, several sets interleaved; what is
// left over goes to DecryptBlocksScalar4. Call it only when CpuHasAvx2().
void DecryptBlocksAvx2(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Sixteen blocks to a set of AVX-512 registers, several sets interleaved;
// the last one to fifteen blocks through masked loads and stores. Call it
// only when CpuHasAvx512().
void DecryptBlocksAvx512(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// The kernels in the order they are preferred, last first.
enum class KernelChoice {
    kScalar4, // DecryptBlocksScalar4
    kAvx2,    // DecryptBlocksAvx2
    kAvx512,  // DecryptBlocksAvx512
};

// The kernel for a processor that gives these values: `leaf1_ecx` is ECX of
// CPUID leaf 1, `leaf7_ebx` EBX of leaf 7 sub-leaf 0, and `xcr0` XCR0 as
// XGETBV reads it (not looked at unless leaf 1 shows OSXSAVE and AVX).
// Returns kAvx512 when AVX-512F and AVX-512VL are there and the XMM, YMM,
// opmask and ZMM state is saved; else kAvx2 when AVX2 is there and the XMM
// and YMM state is saved; else kScalar4. SelectKernel() gives it this
// processor's values.
KernelChoice ChooseKernel(uint32_t leaf1_ecx, uint32_t leaf7_ebx, uint64_t xcr0);

// True when the processor has AVX2 and the operating system saves the YMM
// registers across context switches; asks the processor on every call.
bool CpuHasAvx2();

// True when the processor has AVX-512F and AVX-512VL and the operating
// system saves the XMM, YMM, opmask and ZMM registers; asks the processor on
// every call.
bool CpuHasAvx512();

} // namespace varnelo::cipher
