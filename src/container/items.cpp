// Finding items by their tags, their size, and closing them.
#include "container/items.h"

#include <cstring>

#include "container/image.h"
#include "diag/diag.h"

using namespace varnelo;
using namespace varnelo::container;

// The lookup compares each tag over its full width (8 and 16 bytes) with
// plain byte equality: no case folding, no trimming, and a NUL byte ends
// nothing. A requested main type that selects by itself
// (SelectsByMainTypeAlone) is matched on the main type alone, whatever
// subtype was asked for. The first match in table order wins, so of two
// records with the same tags the later one cannot be reached by them; the
// archive library's lookup finds the same records.

// Returns a new item handle at position 0 for the first record, in table
// order, whose tags match (plain byte equality over the full 8 and 16 bytes);
// null for a null argument, when memory runs out (with an error report) or
// when nothing matches (with a trace).
extern "C" ItemHandle *VARNELO_CALL Img_OpenItem(ImageHandle *image, const char *maintype, const char *subtype) {
    diag::DebugTrace("Img_OpenItem now! \n");
    if (image == nullptr || maintype == nullptr || subtype == nullptr) return nullptr;

    auto *item = static_cast<ItemHandle *>(platform::MemAlloc(sizeof(ItemHandle)));
    if (item == nullptr) {
        VARNELO_ERROR_REPORT("Img_OpenItem", "malloc");
        return nullptr;
    }
    item->index = 0;
    item->pos = 0;
    diag::DebugTrace("Img_OpenItem[%s][%s]\n", maintype, subtype);

    const bool mainonly = SelectsByMainTypeAlone(maintype);
    const uint32_t count = ItemCount(*image);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *record = Record(*image, i);
        if (std::memcmp(record + kRecordMainType, maintype, kMainTypeBytes) != 0) continue;
        if (mainonly || std::memcmp(record + kRecordSubType, subtype, kSubTypeBytes) == 0) {
            item->index = i;
            return item;
        }
    }
    diag::DebugTrace("Img_OpenItem: cannot find item %s %s", maintype, subtype);
    platform::MemFree(item, sizeof(ItemHandle));
    return nullptr;
}

// Returns the item's filelen; 0 for a null handle or an index outside this
// image's table (a handle from another image).
extern "C" uint32_t VARNELO_CALL Img_GetItemSize(ImageHandle *image, ItemHandle *item) {
    if (image == nullptr || item == nullptr || item->index >= ItemCount(*image)) return 0;
    return load_le32(Record(*image, item->index) + kRecordFileLen);
}

// Returns 0 once the handle is freed; 863 for a null item. `image` is unused.
extern "C" int32_t VARNELO_CALL Img_CloseItem(ImageHandle *image, ItemHandle *item) {
    (void)image;
    if (item == nullptr) return VARNELO_E_NULL_ITEM;
    platform::MemFree(item, sizeof(ItemHandle));
    return VARNELO_OK;
}
