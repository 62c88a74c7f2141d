// Reading a container's header and item table.
#include "container/catalogue.h"

#include <cstring>

#include "cipher/blocks.h"

using namespace varnelo;
using namespace varnelo::container;

namespace {

// Reads exactly `size` bytes at `position` into `buffer`, in one read.
// Returns false when the read fails or the file ends first.
bool ReadExactly(platform::FileHandle file, uint64_t position, uint8_t *buffer, uint32_t size) {
    uint32_t delivered = 0;
    return platform::Read(file, position, buffer, size, &delivered) && delivered == size;
}

// Gives back a failed read's blocks of `size` bytes and passes its status on.
CatalogueStatus Fail(CatalogueStatus status, uint8_t *scratch, uint8_t **itemtable, uint64_t size) {
    platform::MemFree(scratch, size);
    platform::MemFree(*itemtable, size);
    *itemtable = nullptr;
    return status;
}

} // namespace

namespace varnelo::container {

// The table is read into a second block and deciphered (or copied) from
// there into the table.
CatalogueStatus ReadCatalogue(platform::FileHandle file, const cipher::CipherContext (&contexts)[cipher::kContextCount],
                              uint8_t (&header)[kHeaderBytes], uint8_t **itemtable, uint32_t *encrypted,
                              CatalogueDetail *detail) {
    CatalogueDetail scratchdetail;
    CatalogueDetail &why = detail != nullptr ? *detail : scratchdetail;
    why = CatalogueDetail{};
    *itemtable = nullptr;

    // The header: one read of 80 bytes at the start of the file.
    uint8_t raw[kHeaderBytes] = {};
    uint32_t delivered = 0;
    if (!platform::Read(file, 0, raw, kHeaderBytes, &delivered)) return CatalogueStatus::kReadFailed;
    if (const CatalogueStatus status = PlainHeader(raw, delivered, contexts[cipher::kHeaderContext], header,
                                                   encrypted, &why);
        status != CatalogueStatus::kOk)
        return status;
    const uint64_t size = why.tablebytes;

    // A table that the file cannot hold is refused before it is allocated,
    // and so is one whose fit cannot be told. An empty table needs neither.
    if (size > 0) {
        uint64_t filesize = 0;
        if (!platform::FileSize(file, &filesize)) return CatalogueStatus::kSizeUnknown;
        if (const CatalogueStatus status = TableFits(filesize, &why); status != CatalogueStatus::kOk) return status;
    }

    // The table is held twice while it is read: in the table and in the
    // scratch buffer (both empty blocks for an empty table, which reads
    // nothing).
    *itemtable = static_cast<uint8_t *>(platform::MemAlloc(size));
    if (*itemtable == nullptr) return CatalogueStatus::kOutOfMemory;
    uint8_t *const scratch = static_cast<uint8_t *>(platform::MemAlloc(size));
    if (scratch == nullptr) return Fail(CatalogueStatus::kOutOfMemory, nullptr, itemtable, size);

    if (size > 0) {
        if (!ReadExactly(file, why.tableoffset, scratch, static_cast<uint32_t>(size)))
            return Fail(CatalogueStatus::kReadFailed, scratch, itemtable, size);
        if (*encrypted == 0) {
            std::memcpy(*itemtable, scratch, size);
        } else if (cipher::DecryptBlocks(contexts[cipher::kItemTableContext], scratch, *itemtable,
                                         size / kBlockBytes) != 0) {
            return Fail(CatalogueStatus::kDecipherFailed, scratch, itemtable, size);
        }
    }
    platform::MemFree(scratch, size);
    return CatalogueStatus::kOk;
}

} // namespace varnelo::container
