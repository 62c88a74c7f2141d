// A catalogue read from a path, over the reader's own catalogue reading.
#include "support/catalogue_file.h"

#include <cstring>

#include "cipher/context.h"
#include "platform/platform.h"

namespace varnelo::testing {

using container::CatalogueDetail;
using container::CatalogueStatus;

// Reads a catalogue from a path in steps that each undo the earlier ones on failure: contexts,
// file, table, then file size. The table passes to the caller only on kOk, and FreeCatalogue later
// works out its size from itemcount.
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

    CatalogueStatus status =
        container::ReadCatalogue(file, contexts, out->header, &out->itemtable, &out->encrypted, detail);
    const uint32_t count = container::load_le32(out->header + container::kHeaderItemCount);
    if (status == CatalogueStatus::kOk && !platform::FileSize(file, &out->filesize)) {
        // Freed here directly because out->itemcount is still zero, so FreeCatalogue would pass
        // the wrong size. The product is 64-bit, as count * 1024 can exceed 32 bits.
        platform::MemFree(out->itemtable, uint64_t{count} * container::kRecordBytes);
        status = CatalogueStatus::kSizeUnknown;
    }
    platform::CloseFile(file);
    cipher::ReleaseContexts(contexts);
    if (status != CatalogueStatus::kOk) {
        std::memset(out, 0, sizeof *out);
        return status;
    }
    out->itemcount = count;
    return status;
}

// Needs itemcount unchanged since loading; the zero-fill drops the stale pointer, so a repeated
// call does not free the table twice.
void FreeCatalogue(Catalogue *catalogue) {
    if (catalogue == nullptr) return;
    platform::MemFree(catalogue->itemtable, uint64_t{catalogue->itemcount} * container::kRecordBytes);
    std::memset(catalogue, 0, sizeof *catalogue);
}

} // namespace varnelo::testing
