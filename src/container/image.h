// An open image: the container file, its header and item table in plain
// form, and the three cipher contexts.
#pragma once

#include <cstdint>

#include "cipher/context.h"
#include "container/format.h"
#include "platform/platform.h"
#include "varnelo.h"

struct ImageHandle {
    varnelo::platform::FileHandle filehandle; // the open container file; null while none
    uint8_t header[varnelo::container::kHeaderBytes]; // the ImageHeader in plain form
    uint8_t *itemtable; // itemcount ItemRecords in plain form; owned
    varnelo::cipher::CipherContext contexts[varnelo::cipher::kContextCount]; // header, table, data
    uint32_t encrypted; // 0 plain, 1 enciphered
};

extern "C" {
ImageHandle *VARNELO_CALL Img_Open(const char *path);
void VARNELO_CALL Img_Close(ImageHandle *image);
}

namespace varnelo::container {

inline uint32_t ItemCount(const ImageHandle &image) {
    return load_le32(image.header + kHeaderItemCount);
}

// Record `index` of the in-memory table; the caller checks index < ItemCount.
inline const uint8_t *Record(const ImageHandle &image, uint32_t index) {
    return image.itemtable + uint64_t{index} * kRecordBytes;
}

} // namespace varnelo::container
