// Sequential reading of item data.
#pragma once

#include <cstdint>

#include "varnelo.h"

namespace varnelo::container {
inline constexpr uint32_t kStagingBytes = 0xA00000; // 10 MiB: staging buffer and chunk size
}

extern "C" {
uint32_t VARNELO_CALL Img_ReadItemData(ImageHandle *image, ItemHandle *item, void *buffer, uint32_t length);
}
