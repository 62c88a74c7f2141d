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

// ReadCatalogue's steps. With `scratch_copy`, the table is read into a second
// block and deciphered (or copied) from there into the table, as Img_Open
// does; without, it is read straight into the table and deciphered in place.
CatalogueStatus ReadTable(platform::FileHandle file, const cipher::CipherContext (&contexts)[cipher::kContextCount],
                          uint8_t (&header)[kHeaderBytes], uint8_t **itemtable, uint32_t *encrypted,
                          CatalogueDetail *detail, bool scratch_copy) {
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

    // With the scratch copy the table is held twice while it is read: in the
    // table and in the scratch buffer (both empty blocks for an empty table,
    // which reads nothing).
    *itemtable = static_cast<uint8_t *>(platform::MemAlloc(size));
    if (*itemtable == nullptr) return CatalogueStatus::kOutOfMemory;
    uint8_t *scratch = *itemtable;
    if (scratch_copy) {
        scratch = static_cast<uint8_t *>(platform::MemAlloc(size));
        if (scratch == nullptr) return Fail(CatalogueStatus::kOutOfMemory, nullptr, itemtable, size);
    }
    uint8_t *const held = scratch_copy ? scratch : nullptr; // the block to give back besides the table

    if (size > 0) {
        if (!ReadExactly(file, why.tableoffset, scratch, static_cast<uint32_t>(size)))
            return Fail(CatalogueStatus::kReadFailed, held, itemtable, size);
        if (*encrypted == 0) {
            if (scratch != *itemtable) std::memcpy(*itemtable, scratch, size);
        } else if (cipher::DecryptBlocks(contexts[cipher::kItemTableContext], scratch, *itemtable,
                                         size / kBlockBytes) != 0) {
            return Fail(CatalogueStatus::kDecipherFailed, held, itemtable, size);
        }
    }
    platform::MemFree(held, size);
    return CatalogueStatus::kOk;
}

} // namespace

namespace varnelo::container {

CatalogueStatus ReadCatalogue(platform::FileHandle file, const cipher::CipherContext (&contexts)[cipher::kContextCount],
                              uint8_t (&header)[kHeaderBytes], uint8_t **itemtable, uint32_t *encrypted,
                              CatalogueDetail *detail) {
    return ReadTable(file, contexts, header, itemtable, encrypted, detail, true);
}

CatalogueStatus LoadCatalogue(const char *path, Catalogue *out, CatalogueDetail *detail) {
    std::memset(out, 0, sizeof *out);
    if (detail != nullptr) *detail = CatalogueDetail{};
    if (path == nullptr || path[0] == '\0') return CatalogueStatus::kCannotOpen;

    cipher::CipherContext contexts[cipher::kContextCount] = {};
    if (!cipher::SetUpContexts(contexts)) return CatalogueStatus::kOutOfMemory;
    platform::FileHandle file = platform::OpenReadOnly(path);
    if (file == nullptr) {
        cipher::ReleaseContexts(contexts);
        return CatalogueStatus::kCannotOpen;
    }

    CatalogueStatus status = ReadTable(file, contexts, out->header, &out->itemtable, &out->encrypted, detail, false);
    if (status == CatalogueStatus::kOk && !platform::FileSize(file, &out->filesize)) {
        platform::MemFree(out->itemtable, uint64_t{load_le32(out->header + kHeaderItemCount)} * kRecordBytes);
        status = CatalogueStatus::kSizeUnknown;
    }
    platform::CloseFile(file);
    cipher::ReleaseContexts(contexts);
    if (status != CatalogueStatus::kOk) {
        std::memset(out, 0, sizeof *out);
        return status;
    }
    out->itemcount = load_le32(out->header + kHeaderItemCount);
    return status;
}

void FreeCatalogue(Catalogue *catalogue) {
    if (catalogue == nullptr) return;
    platform::MemFree(catalogue->itemtable, uint64_t{catalogue->itemcount} * kRecordBytes);
    std::memset(catalogue, 0, sizeof *catalogue);
}

} // namespace varnelo::container
