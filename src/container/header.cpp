// Recognising a container from its first 80 bytes, and testing that its item
// table fits in the file. No file, heap or diagnostic call: the plug-in's
// open, the tool's reading and the archive library all start from these.
#include "container/catalogue.h"

#include <cstring>

#include "cipher/blocks.h"
#include "cipher/rc6.h"

namespace varnelo::container {

static_assert(cipher::kBlockBytes == kBlockBytes, "the container's regions are in the cipher's blocks");

CatalogueStatus PlainHeader(const uint8_t *raw, uint64_t delivered, const cipher::CipherContext &headercontext,
                            uint8_t (&header)[kHeaderBytes], uint32_t *encrypted, CatalogueDetail *why) {
    if (delivered < kHeaderBytes) {
        why->filesize = delivered;
        return CatalogueStatus::kTooShort;
    }
    if (HasSignature(raw)) {
        *encrypted = 0;
        std::memcpy(header, raw, kHeaderBytes);
    } else {
        *encrypted = 1;
        if (cipher::DecryptBlocks(headercontext, raw, header, kHeaderBytes / kBlockBytes) != 0)
            return CatalogueStatus::kDecipherFailed;
    }
    if (!HasSignature(header)) return CatalogueStatus::kNoSignature;

    const uint64_t count = load_le32(header + kHeaderItemCount);
    why->itemcount = static_cast<uint32_t>(count);
    why->tableoffset = load_le32(header + kHeaderItemOffset);
    why->tablebytes = count * kRecordBytes;
    if (count >= kItemCountLimit) return CatalogueStatus::kTooManyItems;
    return CatalogueStatus::kOk;
}

CatalogueStatus TableFits(uint64_t filesize, CatalogueDetail *why) {
    if (why->tableoffset + why->tablebytes <= filesize) return CatalogueStatus::kOk;
    why->filesize = filesize;
    return CatalogueStatus::kTableOutsideFile;
}

} // namespace varnelo::container
