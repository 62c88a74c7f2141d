// The one place where the writer enciphers: runs of 16-byte blocks under a
// schedule made by the cipher's setup().
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnelo::archive {

// Enciphers the `count` blocks at `data` in place under `schedule`. Returns
// 0; nonzero when the cipher refused (a null schedule).
int32_t EncipherBlocks(const uint32_t *schedule, uint8_t *data, size_t count);

} // namespace varnelo::archive
