// Deciphering runs of consecutive 16-byte blocks. A context whose decrypt is
// the library's own RC6 one goes through the fastest kernel this processor
// has; any other decrypt is called block by block, as the readers would.
#pragma once

#include <cstddef>
#include <cstdint>

#include "cipher/context.h"

namespace varnelo::cipher {

// Deciphers the `count` blocks at `in` into the `count` blocks at `out`.
// `out` may equal `in`; otherwise the two runs must not overlap. Neither
// needs any alignment.
//
// Returns 0 once all blocks are done, and 0 at once when `count` is 0.
// Returns 166 and writes nothing when `in`, `out` or `ctx.decrypt` is null,
// and likewise when the context is the RC6 one and its schedule is null.
// For any other decrypt, returns the first nonzero status it gives; the
// blocks before that one are done, the rest are left as they were.
int32_t DecryptBlocks(const CipherContext &ctx, const uint8_t *in, uint8_t *out, size_t count);

// The kernels behind DecryptBlocks, for tests and benchmarks that want one in
// particular. Each deciphers `count` RC6 blocks under `schedule` (non-null,
// as are `in` and `out` when `count` is nonzero) with the same aliasing rule
// as above, and gives the same bytes as decrypt() on every block. The ones
// for particular processors are declared in blocks_x86.h.
using BlocksKernel = void (*)(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Four blocks interleaved at a time, the last one to three one by one. It
// runs on any processor.
void DecryptBlocksScalar4(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Returns the kernel DecryptBlocks uses: the fastest one that this build
// has and this processor can run. Asks the processor on every call;
// DecryptBlocks calls it once and keeps the answer.
BlocksKernel SelectKernel();

} // namespace varnelo::cipher
