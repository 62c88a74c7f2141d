// RC6-32/20 in the encryption direction: one 16-byte block, and runs of
// consecutive blocks through the fastest kernel this processor has. The key
// schedule is the one setup() in rc6.h builds for decryption. This is for
// the writers only; the read-only reader is built without it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/rc6.h"

namespace varnelo::cipher {

inline constexpr int32_t kEncryptNullArgument = kDecryptNullArgument; // 166

// Enciphers the 16-byte block at `in` into the 16 bytes at `out`; `out` may
// equal `in`. Returns 0; returns 166 and writes nothing when an argument is
// null. Keeps no state and allocates nothing.
int32_t encrypt(const uint32_t *schedule, const uint8_t *in, uint8_t *out);

// Enciphers the `count` blocks at `in` into the `count` blocks at `out`
// under `schedule` (made by setup()). `out` may equal `in`; otherwise the
// two runs must not overlap. Neither needs any alignment.
//
// Returns 0 once all blocks are done, and 0 at once when `count` is 0.
// Returns 166 and writes nothing when `schedule`, `in` or `out` is null.
int32_t EncryptBlocks(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// The kernels behind EncryptBlocks, for tests and benchmarks that want one in
// particular. Each enciphers `count` blocks under `schedule` (non-null, as
// are `in` and `out` when `count` is nonzero) with the same aliasing rule as
// above, and gives the same bytes as encrypt() on every block. The ones for
// particular processors are declared in encrypt_x86.h.
using EncryptKernel = void (*)(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Four blocks interleaved at a time, the last one to three one by one. It
// runs on any processor.
void EncryptBlocksScalar4(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Returns the kernel EncryptBlocks uses: the fastest one that this build has
// and this processor can run, by the same processor checks as the
// decryption kernels. Asks the processor on every call; EncryptBlocks calls
// it once and keeps the answer.
EncryptKernel SelectEncryptKernel();

} // namespace varnelo::cipher
