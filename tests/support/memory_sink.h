// A writer sink (VarneloWriteSink) that appends what it is handed to a
// std::vector<uint8_t> given as its context; a hole is appended as zeros.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace varnelo::testing {

inline int32_t Collect(void *context, uint64_t, const void *data, size_t length) {
    auto *out = static_cast<std::vector<uint8_t> *>(context);
    if (data == nullptr) out->resize(out->size() + length, 0);
    else out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    return 0;
}

} // namespace varnelo::testing
