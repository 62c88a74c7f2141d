// Open items: lookup by main type and subtype, size, and closing.
#pragma once

#include <cstdint>

#include "varnelo.h"

struct ItemHandle {
    uint32_t index; // position of the item's record in the image's item table
    uint32_t pos;   // read position within the item's data
};

extern "C" {
ItemHandle *VARNELO_CALL Img_OpenItem(ImageHandle *image, const char *maintype, const char *subtype);
uint32_t VARNELO_CALL Img_GetItemSize(ImageHandle *image, ItemHandle *item);
int32_t VARNELO_CALL Img_CloseItem(ImageHandle *image, ItemHandle *item);
}
