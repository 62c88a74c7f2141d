// The tool's reading of a container through the linked core.
#include "core_link.h"

#include <cstring>

#include "container/format.h"
#include "container/image.h"
#include "container/items.h"
#include "os.h"
#include "platform/platform.h"

namespace varnelo::tool {

bool ReadCatalogue(const char *path, Catalogue *catalogue, OpenFailure *failure) {
    using namespace varnelo::container;
    *catalogue = Catalogue{};
    *failure = OpenFailure{};
    std::string why;
    if (!os::CanOpenForReading(path, &why)) {
        failure->kind = OpenFailure::kCannotOpen;
        failure->why = why;
        return false;
    }
    ImageHandle *image = Img_Open(path);
    if (image == nullptr) {
        failure->kind = OpenFailure::kNoSignature;
        return false;
    }
    platform::FileSize(image->filehandle, &catalogue->filesize);
    catalogue->enciphered = image->encrypted != 0;
    catalogue->itemoffset = load_le32(image->header + kHeaderItemOffset);
    const uint32_t count = ItemCount(*image);
    catalogue->records.resize(count);
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t *rec = Record(*image, i);
        CatalogueRecord &r = catalogue->records[i];
        std::memcpy(r.tags.maintype, rec + kRecordMainType, kMainTypeBytes);
        std::memcpy(r.tags.subtype, rec + kRecordSubType, kSubTypeBytes);
        r.storelen = load_le32(rec + kRecordStoreLen);
        r.filelen = load_le32(rec + kRecordFileLen);
        r.offset = load_le32(rec + kRecordOffset);
    }
    Img_Close(image);
    FindByTags(catalogue);
    return true;
}

ItemHandle *OpenLinkedItemAt(ImageHandle *image, uint32_t index) {
    if (image == nullptr || index >= container::ItemCount(*image)) return nullptr;
    auto *item = static_cast<ItemHandle *>(platform::MemAlloc(sizeof(ItemHandle)));
    if (item == nullptr) return nullptr;
    item->index = index;
    item->pos = 0;
    return item;
}

} // namespace varnelo::tool
