// Opening and closing an image.
#include "container/image.h"

#include <cstring>

#include "container/catalogue.h"
#include "diag/diag.h"

using namespace varnelo;
using namespace varnelo::container;

// Returns a new image with its header and whole item table in plain form, or
// null: for a null or empty path, when memory runs out, when the file cannot
// be opened, and whenever the catalogue cannot be read (ReadCatalogue tells
// the reasons). A failed open leaves nothing open or allocated. Sends no
// diagnostic text.
extern "C" ImageHandle *VARNELO_CALL Img_Open(const char *path) {
    if (path == nullptr || path[0] == '\0') return nullptr;

    auto *image = static_cast<ImageHandle *>(platform::MemAlloc(sizeof(ImageHandle)));
    if (image == nullptr) return nullptr;
    std::memset(image, 0, sizeof *image);

    if (!cipher::SetUpContexts(image->contexts)) {
        platform::MemFree(image, sizeof(ImageHandle));
        return nullptr;
    }

    image->filehandle = platform::OpenReadOnly(path);
    if (image->filehandle == nullptr) {
        cipher::ReleaseContexts(image->contexts);
        platform::MemFree(image, sizeof(ImageHandle));
        return nullptr;
    }

    if (ReadCatalogue(image->filehandle, image->contexts, image->header, &image->itemtable, &image->encrypted,
                      nullptr) != CatalogueStatus::kOk) {
        platform::CloseFile(image->filehandle);
        cipher::ReleaseContexts(image->contexts);
        platform::MemFree(image, sizeof(ImageHandle));
        return nullptr;
    }
    return image;
}

// Closes the image's file and frees everything it holds, wiping the handle
// before it is freed. A null image only sends the first trace.
extern "C" void VARNELO_CALL Img_Close(ImageHandle *image) {
    diag::DebugTrace("Closing image now! \n");
    if (image == nullptr) return;
    if (image->filehandle != nullptr) platform::CloseFile(image->filehandle);
    if (image->itemtable != nullptr) platform::MemFree(image->itemtable, uint64_t{ItemCount(*image)} * kRecordBytes);
    cipher::ReleaseContexts(image->contexts);
    platform::SecureZero(image, sizeof *image);
    platform::MemFree(image, sizeof(ImageHandle));
    diag::DebugTrace("CloseImage OK \n");
}
