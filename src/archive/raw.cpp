// The archive library's raw container access (the tools-only varnelo_raw_*,
// varnelo_stored_* and varnelo_system_message calls): a container's stored
// bytes read as they are, and its item table, item data and tail blocks
// brought into plain form from any source of them. Built into the static
// form only.
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include <cstring>

#include "cipher/blocks.h"
#include "cipher/context.h"
#include "container/format.h"
#include "platform/platform.h"
#include "platform/writer_file.h"

using namespace varnelo;
using container::kBlockBytes;
using container::kRecordBytes;

// Holds the platform's file by value, so one allocation carries the whole handle and
// varnelo_raw_close can free it by its size.
struct VarneloRawFile {
    platform::WriterFile file;
};

// A view of a container through the caller's read function. `read` and `context` are kept as
// given, so both must stay usable until the view is closed.
struct VarneloStored {
    VarneloReadSource read;
    void *context;
    uint64_t tableoffset;
    bool enciphered;
    cipher::CipherContext contexts[cipher::kContextCount]; // set up for an enciphered container only
};

namespace {

// Reads exactly `length` bytes at `position` through the source, in one
// call. Returns true; false when it fails or delivers fewer.
bool ReadWhole(const VarneloStored &s, uint64_t position, uint8_t *out, size_t length) {
    // A source may report success and still deliver less, so the count is checked too: 10 bytes
    // where 16 were asked for is a failure.
    size_t got = 0;
    return s.read(s.context, position, out, length, &got) == 0 && got == length;
}

// Works in place on whole blocks. No position is passed in, so a caller may start at any block of
// a region, as long as it starts on that region's grid.
bool Decipher(const VarneloStored &s, int context, uint8_t *bytes, size_t blocks) {
    return cipher::DecryptBlocks(s.contexts[context], bytes, bytes, blocks) == 0;
}

} // namespace

extern "C" {

VARNELO_ARCHIVE_API int32_t varnelo_raw_open(const char *path, VarneloRawFile **file, uint64_t *size,
                                             int32_t *syserror) {
    if (syserror != nullptr) *syserror = 0;
    if (file == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *file = nullptr;
    if (path == nullptr || size == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    auto *f = static_cast<VarneloRawFile *>(platform::MemAlloc(sizeof(VarneloRawFile)));
    if (f == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    bool not_regular = false;
    int32_t code = 0;
    if (!platform::OpenSourceFile(path, &f->file, size, &not_regular, &code)) {
        platform::MemFree(f, sizeof *f);
        // NOT_REGULAR comes without a system code; `*syserror` keeps its 0 and only CANNOT_OPEN
        // fills it.
        if (not_regular) return VARNELO_ARCHIVE_E_NOT_REGULAR;
        if (syserror != nullptr) *syserror = code;
        return VARNELO_ARCHIVE_E_CANNOT_OPEN;
    }
    *file = f;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_raw_read(VarneloRawFile *file, uint64_t position, void *buffer, size_t length,
                                             size_t *got, int32_t *syserror) {
    if (syserror != nullptr) *syserror = 0;
    if (got != nullptr) *got = 0;
    // A null buffer is accepted for a read of zero bytes only.
    if (file == nullptr || got == nullptr || (buffer == nullptr && length != 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    int32_t code = 0;
    if (platform::ReadSourceFile(file->file, position, buffer, length, got, &code)) return VARNELO_ARCHIVE_OK;
    if (syserror != nullptr) *syserror = code;
    return VARNELO_ARCHIVE_E_READ;
}

VARNELO_ARCHIVE_API void varnelo_raw_close(VarneloRawFile *file) {
    if (file == nullptr) return;
    // The file is closed first, because its handle lives in the memory freed next.
    platform::CloseSourceFile(file->file);
    platform::MemFree(file, sizeof *file);
}

VARNELO_ARCHIVE_API void varnelo_system_message(int32_t syserror, char *buffer, size_t size) {
    if (buffer == nullptr || size == 0) return;
    platform::SystemMessage(syserror, buffer, size);
}

VARNELO_ARCHIVE_API int32_t varnelo_stored_open(VarneloReadSource read, void *context, uint32_t enciphered,
                                                uint64_t tableoffset, VarneloStored **stored) {
    if (stored == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *stored = nullptr;
    if (read == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    auto *s = static_cast<VarneloStored *>(platform::MemAlloc(sizeof(VarneloStored)));
    if (s == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    std::memset(s, 0, sizeof *s);
    s->read = read;
    s->context = context;
    s->tableoffset = tableoffset;
    s->enciphered = enciphered != 0;
    // The contexts are set up for an enciphered container only, and varnelo_stored_close uses the
    // same flag to decide whether to release them, so the flag must not change in between.
    if (s->enciphered && !cipher::SetUpContexts(s->contexts)) {
        platform::MemFree(s, sizeof *s);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    *stored = s;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API void varnelo_stored_close(VarneloStored *stored) {
    if (stored == nullptr) return;
    if (stored->enciphered) cipher::ReleaseContexts(stored->contexts);
    platform::MemFree(stored, sizeof *stored);
}

VARNELO_ARCHIVE_API int32_t varnelo_stored_record(const VarneloStored *stored, uint32_t index,
                                                  uint8_t record[1024]) {
    if (stored == nullptr || record == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    // Widened before multiplying: with 1024-byte records, index 4194304 gives 4294967296, which 32
    // bits would turn into 0.
    const uint64_t from = uint64_t{index} * kRecordBytes;
    // `from` stays far below 2^64 for a 32-bit index, so the subtraction cannot wrap and the test
    // catches a table offset that would run past the end.
    if (stored->tableoffset > UINT64_MAX - kRecordBytes - from) return VARNELO_ARCHIVE_E_RANGE;
    if (!ReadWhole(*stored, stored->tableoffset + from, record, kRecordBytes)) return VARNELO_ARCHIVE_E_READ;
    if (stored->enciphered && !Decipher(*stored, cipher::kItemTableContext, record, kRecordBytes / kBlockBytes))
        return VARNELO_ARCHIVE_E_READ;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_stored_read(const VarneloStored *stored, uint64_t offset, uint64_t position,
                                                void *buffer, size_t length, size_t *count) {
    if (count != nullptr) *count = 0;
    if (stored == nullptr || count == nullptr || (buffer == nullptr && length != 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    // Compared by subtraction in two steps, since offset + position + length could itself wrap.
    // The second step relies on the first having passed.
    if (position > UINT64_MAX - offset || length > UINT64_MAX - offset - position) return VARNELO_ARCHIVE_E_RANGE;
    auto *out = static_cast<uint8_t *>(buffer);
    const uint64_t at = offset + position;
    if (!stored->enciphered) return stored->read(stored->context, at, out, length, count) == 0 ? VARNELO_ARCHIVE_OK
                                                                                              : VARNELO_ARCHIVE_E_READ;
    // Counted from the item's start and not from the container's, because each item has its own
    // block grid. With 16-byte blocks, offset 100 and position 37 give `at` 137 and `skip` 5, so
    // the block is read from 132.
    const size_t skip = static_cast<size_t>(position % kBlockBytes);
    // A start inside a block or a request shorter than one goes through a local block and yields
    // at most the rest of it. Asking for 100 bytes at position 37 gives 11, the next call at 48
    // gives up to 80 directly, and the last 9 come through here again.
    if (skip != 0 || length < kBlockBytes) {
        uint8_t block[kBlockBytes];
        if (!ReadWhole(*stored, at - skip, block, sizeof block) ||
            !Decipher(*stored, cipher::kItemDataContext, block, 1))
            return VARNELO_ARCHIVE_E_READ;
        const size_t take = length < kBlockBytes - skip ? length : kBlockBytes - skip;
        std::memcpy(out, block + skip, take);
        *count = take;
        return VARNELO_ARCHIVE_OK;
    }
    size_t got = 0;
    if (stored->read(stored->context, at, out, length / kBlockBytes * kBlockBytes, &got) != 0)
        return VARNELO_ARCHIVE_E_READ;
    // A part of a block cannot be deciphered, so a short delivery is cut down: 40 bytes become 32.
    // The caller may use only the first `*count` bytes of the buffer.
    got = got / kBlockBytes * kBlockBytes;
    if (got > 0 && !Decipher(*stored, cipher::kItemDataContext, out, got / kBlockBytes)) return VARNELO_ARCHIVE_E_READ;
    *count = got;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_stored_tail(const VarneloStored *stored, uint64_t offset, uint64_t held,
                                                uint8_t tail[16], uint32_t *taillength) {
    if (taillength != nullptr) *taillength = 0;
    if (stored == nullptr || tail == nullptr || taillength == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    const size_t within = static_cast<size_t>(held % kBlockBytes);
    // A plain container, or data that ends on a block boundary, has no filler to show: the result
    // is OK with a length of 0.
    if (!stored->enciphered || within == 0) return VARNELO_ARCHIVE_OK;
    // With 16-byte blocks and `held` 37, `within` is 5, the last block starts at 32 and the tail
    // is its remaining 11 bytes.
    const uint64_t start = held - within;
    if (start > UINT64_MAX - kBlockBytes - offset) return VARNELO_ARCHIVE_E_RANGE;
    uint8_t block[kBlockBytes];
    if (!ReadWhole(*stored, offset + start, block, sizeof block) ||
        !Decipher(*stored, cipher::kItemDataContext, block, 1))
        return VARNELO_ARCHIVE_E_READ;
    *taillength = static_cast<uint32_t>(kBlockBytes - within);
    std::memcpy(tail, block + within, *taillength);
    return VARNELO_ARCHIVE_OK;
}

} // extern "C"
