// The tool's reading of a container through the linked core.
#include "core_link.h"

#include <cstring>

#include "container/catalogue.h"
#include "container/format.h"
#include "container/image.h"
#include "container/items.h"
#include "os.h"
#include "platform/platform.h"

namespace varnelo::tool {

// Turns a container file into the tool's Catalogue, or into an OpenFailure with what its message
// needs. ReadCatalogue resets both, probes the path through the system, lets the core load the
// header and item table, then passes them to CatalogueFromTable and frees the core's copy.
// OpenLinkedItemAt instead takes an image already open and makes an item handle by record index.
bool ReadCatalogue(const char *path, Catalogue *catalogue, OpenFailure *failure) {
    using namespace varnelo::container;
    *catalogue = Catalogue{};
    *failure = OpenFailure{};
    // The system's reason, which the core does not keep; anything but a
    // regular file (a folder, which POSIX opens for reading, or a FIFO,
    // which would wait for a writer) is refused here, without waiting.
    bool not_regular = false;
    if (!os::CanOpenForReading(path, &failure->why, &not_regular)) {
        failure->kind = not_regular ? OpenFailure::kNotRegular : OpenFailure::kCannotOpen;
        return false;
    }
    // Qualified because plain Catalogue means the tool's own type here, which hides the core's
    // despite the using-directive.
    container::Catalogue read;
    CatalogueDetail detail{};
    switch (LoadCatalogue(path, &read, &detail)) {
    case CatalogueStatus::kOk:
        break;
    case CatalogueStatus::kCannotOpen:
        failure->kind = OpenFailure::kCannotOpen;
        // The first probe passed, so ask the system again for its reason; if this probe passes too
        // there is none, hence the fixed text.
        if (os::CanOpenForReading(path, &failure->why)) failure->why = "it cannot be opened for reading";
        return false;
    case CatalogueStatus::kTooShort:
        failure->kind = OpenFailure::kTooShort;
        failure->have = detail.filesize;
        return false;
    case CatalogueStatus::kNoSignature:
        failure->kind = OpenFailure::kNoSignature;
        return false;
    case CatalogueStatus::kTooManyItems:
        failure->kind = OpenFailure::kTooManyItems;
        failure->count = detail.itemcount;
        return false;
    case CatalogueStatus::kTableOutsideFile:
        failure->kind = OpenFailure::kTableOutside;
        failure->need = detail.tablebytes;
        failure->at = detail.tableoffset;
        failure->have = detail.filesize;
        failure->count = detail.itemcount;
        return false;
    case CatalogueStatus::kSizeUnknown:
        failure->kind = OpenFailure::kUnreadable;
        failure->why = "its size cannot be told";
        return false;
    case CatalogueStatus::kReadFailed:
        failure->kind = OpenFailure::kUnreadable;
        failure->why = "a read of its header or item table failed";
        return false;
    case CatalogueStatus::kDecipherFailed:
        failure->kind = OpenFailure::kUnreadable;
        failure->why = "a block of its header or item table does not decipher";
        return false;
    case CatalogueStatus::kOutOfMemory:
        failure->kind = OpenFailure::kNoMemory;
        return false;
    }

    CatalogueFromTable(read.header, read.itemtable, read.itemcount, read.encrypted != 0, read.filesize, catalogue);
    // Only after CatalogueFromTable has read the table, which belongs to the core.
    FreeCatalogue(&read);
    return true;
}

ItemHandle *OpenLinkedItemAt(ImageHandle *image, uint32_t index) {
    // Indexes start at 0: with 5 items, 4 passes and 5 is refused, and an empty image refuses
    // every index.
    if (image == nullptr || index >= container::ItemCount(*image)) return nullptr;
    // Not from new, because Img_CloseItem gives the handle back. No constructor runs, so a field
    // added to ItemHandle must be set here too.
    auto *item = static_cast<ItemHandle *>(platform::MemAlloc(sizeof(ItemHandle)));
    if (item == nullptr) return nullptr;
    item->index = index;
    item->pos = 0;
    return item;
}

} // namespace varnelo::tool
