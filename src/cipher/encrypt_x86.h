// The encryption kernels for x86-64 processors with vector extensions. Built
// for x86-64 only; each kernel file is built for its own instruction set.
// Call a kernel only when its check in blocks_x86.h has said yes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/encrypt.h"

namespace varnelo::cipher {

// Eight blocks to a set of AVX2 registers, several sets interleaved; what is
// left over goes to EncryptBlocksScalar4. Call it only when CpuHasAvx2().
void EncryptBlocksAvx2(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Sixteen blocks to a set of AVX-512 registers, several sets interleaved;
// the last one to fifteen blocks through masked loads and stores. Call it
// only when CpuHasAvx512().
void EncryptBlocksAvx512(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

} // namespace varnelo::cipher
