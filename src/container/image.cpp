// Opening and closing an image.
#include "container/image.h"

#include <cstring>

#include "diag/diag.h"

using namespace varnelo;
using namespace varnelo::container;

namespace {

// Gives back what a failed open holds once the file is open: the scratch
// buffer and item table if allocated, the file, the schedules, the handle.
ImageHandle *GiveUp(ImageHandle *image, uint8_t *scratch) {
    platform::MemFree(scratch);
    platform::CloseFile(image->filehandle);
    platform::MemFree(image->itemtable);
    cipher::ReleaseContexts(image->contexts);
    platform::MemFree(image);
    return nullptr;
}

// Reads exactly `size` bytes from `position` into `buffer`. Returns false when
// the seek or the read fails or the file ends first.
bool ReadExactly(platform::FileHandle file, uint64_t position, uint8_t *buffer, uint32_t size) {
    uint32_t delivered = 0;
    return platform::SeekFromStart(file, position) && platform::Read(file, buffer, size, &delivered) &&
           delivered == size;
}

// Deciphers `bytes` (a multiple of 16) from `in` to `out` block by block with
// `ctx`. Returns false as soon as a block fails.
bool DecipherRegion(const cipher::CipherContext &ctx, const uint8_t *in, uint8_t *out, uint64_t bytes) {
    for (uint64_t at = 0; at < bytes; at += kBlockBytes) {
        if (ctx.decrypt(ctx.schedule, in + at, out + at) != 0) return false;
    }
    return true;
}

} // namespace

// Returns a new image with its header and whole item table in plain form, or
// null: for a null or empty path, when memory runs out, when the file cannot
// be opened, when it is not a container, when the header or the item table
// cannot be read whole, or when the table would need the file's size and that
// cannot be told. A failed open leaves nothing open or allocated. Sends
// no diagnostic text.
extern "C" ImageHandle *VARNELO_CALL Img_Open(const char *path) {
    if (path == nullptr || path[0] == '\0') return nullptr;

    auto *image = static_cast<ImageHandle *>(platform::MemAlloc(sizeof(ImageHandle)));
    if (image == nullptr) return nullptr;
    std::memset(image, 0, sizeof *image);

    if (!cipher::SetUpContexts(image->contexts)) {
        platform::MemFree(image);
        return nullptr;
    }

    image->filehandle = platform::OpenReadOnly(path);
    if (image->filehandle == nullptr) {
        cipher::ReleaseContexts(image->contexts);
        platform::MemFree(image);
        return nullptr;
    }

    // The file pointer stands at the start after the open.
    uint8_t raw[kHeaderBytes] = {};
    uint32_t delivered = 0;
    if (!platform::Read(image->filehandle, raw, kHeaderBytes, &delivered) || delivered != kHeaderBytes)
        return GiveUp(image, nullptr);

    if (HasSignature(raw)) {
        image->encrypted = 0;
        std::memcpy(image->header, raw, kHeaderBytes);
    } else {
        image->encrypted = 1;
        if (!DecipherRegion(image->contexts[cipher::kHeaderContext], raw, image->header, kHeaderBytes))
            return GiveUp(image, nullptr);
    }
    if (!HasSignature(image->header)) return GiveUp(image, nullptr);

    const uint64_t count = ItemCount(*image);
    const uint64_t tableoffset = load_le32(image->header + kHeaderItemOffset);
    if (count >= kItemCountLimit) return GiveUp(image, nullptr);
    const uint64_t size = count * kRecordBytes; // below 4 GiB

    // A table that the file cannot hold is refused before it is allocated,
    // and so is one whose fit cannot be told because the size is unknown.
    uint64_t filesize = 0;
    if (size > 0 && (!platform::FileSize(image->filehandle, &filesize) || tableoffset + size > filesize))
        return GiveUp(image, nullptr);

    image->itemtable = static_cast<uint8_t *>(platform::MemAlloc(size));
    if (image->itemtable == nullptr) return GiveUp(image, nullptr);
    auto *scratch = static_cast<uint8_t *>(platform::MemAlloc(size));
    if (scratch == nullptr) return GiveUp(image, nullptr);

    if (size > 0) {
        if (!ReadExactly(image->filehandle, tableoffset, scratch, static_cast<uint32_t>(size)))
            return GiveUp(image, scratch);
        if (image->encrypted == 0) {
            std::memcpy(image->itemtable, scratch, size);
        } else if (!DecipherRegion(image->contexts[cipher::kItemTableContext], scratch, image->itemtable, size)) {
            return GiveUp(image, scratch);
        }
    }
    platform::MemFree(scratch);
    return image;
}

// Closes the image's file and frees everything it holds, wiping the handle
// before it is freed. A null image only sends the first trace.
extern "C" void VARNELO_CALL Img_Close(ImageHandle *image) {
    diag::DebugTrace("Closing image now! \n");
    if (image == nullptr) return;
    if (image->filehandle != nullptr) platform::CloseFile(image->filehandle);
    if (image->itemtable != nullptr) platform::MemFree(image->itemtable);
    cipher::ReleaseContexts(image->contexts);
    platform::SecureZero(image, sizeof *image);
    platform::MemFree(image);
    diag::DebugTrace("CloseImage OK \n");
}
