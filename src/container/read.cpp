// Reading item data: the aligned path (in chunks of up to 10 MiB, deciphered
// from the staging buffer straight into the caller's buffer) and the block
// path (one 16-byte block per file read).
#include "container/read.h"

#include <algorithm>
#include <cstring>

#include "cipher/blocks.h"
#include "container/image.h"
#include "container/items.h"
#include "diag/diag.h"

using namespace varnelo;
using namespace varnelo::container;

namespace {

// "Please process according to the alignment rules!", in GBK.
#define ALIGNMENT_NOTICE \
    "\xC7\xEB\xB0\xB4\xD5\xD5\xB6\xD4\xC6\xEB\xB9\xE6\xD4\xF2\xC0\xB4\xB4\xA6\xC0\xED\xA3\xA1"
static_assert(sizeof ALIGNMENT_NOTICE == 23);

constexpr uint32_t kBlock = kBlockBytes; // the cipher block, in the width of the reads' counts

// What one call needs to know about the item it reads.
struct Extent {
    uint64_t start;    // file offset of the item's first byte
    uint32_t pos;      // read position
    uint32_t filelen;  // the item's length
    uint32_t n;        // bytes to fetch: min(length, storelen - pos)
};

// The 10 MiB staging buffer of one call, given back on every path. It is the
// block that the library's heap keeps between calls.
static_assert(kStagingBytes == platform::kKeptBlockBytes);
class Staging {
public:
    Staging() : data_(static_cast<uint8_t *>(platform::MemAlloc(kStagingBytes))) {}
    ~Staging() { platform::MemFree(data_, kStagingBytes); }
    Staging(const Staging &) = delete;
    Staging &operator=(const Staging &) = delete;
    uint8_t *data() const { return data_; }

private:
    uint8_t *data_;
};

// The count a read reports: the bytes that arrived, cut so that the position
// never passes the item's length.
uint32_t Counted(const Extent &e, uint32_t arrived) { return std::min(arrived, e.filelen - e.pos); }

// Aligned path. Returns the count; 0 when nothing arrived or a block failed to
// decipher. The buffer receives at most n bytes; bytes past filelen that
// were fetched are placed but not counted. A short or failed read stops the
// loop, and only the bytes (plain) or whole blocks (enciphered) that arrived
// are counted.
uint32_t ReadAligned(const ImageHandle &image, const Extent &e, uint8_t *buffer, uint8_t *staging) {
    if (e.n == 0) return 0;
    const cipher::CipherContext &ctx = image.contexts[cipher::kItemDataContext];

    uint32_t done = 0;
    while (done < e.n) {
        const uint32_t a = std::min(e.n - done, kStagingBytes);
        const uint64_t at = e.start + e.pos + done;
        uint32_t got = 0;
        if (image.encrypted == 0) {
            const bool ok = platform::Read(image.filehandle, at, buffer + done, a, &got);
            done += got;
            if (!ok || got < a) break;
            continue;
        }
        const uint32_t wanted = static_cast<uint32_t>(WholeBlocks(a));
        const bool ok = platform::Read(image.filehandle, at, staging, wanted, &got);
        const uint32_t usable = std::min(a, got / kBlock * kBlock); // whole blocks that arrived
        const uint32_t whole = usable / kBlock;
        if (whole > 0 && cipher::DecryptBlocks(ctx, staging, buffer + done, whole) != 0) return 0;
        if (usable % kBlock != 0) {
            uint8_t plain[kBlock];
            if (ctx.decrypt(ctx.schedule, staging + kBlock * whole, plain) != 0) return 0;
            std::memcpy(buffer + done + kBlock * whole, plain, usable % kBlock);
        }
        done += usable;
        if (!ok || got < wanted) break;
    }
    return Counted(e, done);
}

// Block path, for a position off the 16-byte grid. Returns the count, as the
// aligned path does; 0 when nothing arrived or a block failed to decipher.
uint32_t ReadBlocks(const ImageHandle &image, const Extent &e, uint8_t *buffer) {
    if (e.n == 0) return 0;
    if (image.encrypted == 0) {
        uint32_t got = 0;
        platform::Read(image.filehandle, e.start + e.pos, buffer, e.n, &got);
        return Counted(e, got);
    }

    const cipher::CipherContext &ctx = image.contexts[cipher::kItemDataContext];
    const uint32_t r = e.pos % kBlock;
    uint64_t at = e.start + e.pos - r; // the start of the block that holds the position
    uint32_t delivered = 0;
    uint32_t skip = r; // bytes of the first block before the position
    while (delivered < e.n) {
        uint8_t cipher[kBlock] = {};
        uint8_t plain[kBlock];
        uint32_t got = 0;
        if (!platform::Read(image.filehandle, at, cipher, kBlock, &got) || got < kBlock) break;
        at += kBlock;
        if (ctx.decrypt(ctx.schedule, cipher, plain) != 0) return 0;
        const uint32_t take = std::min(kBlock - skip, e.n - delivered);
        std::memcpy(buffer + delivered, plain + skip, take);
        delivered += take;
        skip = 0;
    }
    return Counted(e, delivered);
}

} // namespace

// Reads up to `length` bytes of the item from its position into `buffer` and
// returns the count of the item's bytes delivered, by which the position
// advances. Returns 0 for a null argument, a handle whose index lies outside
// this image's table, when the staging buffer cannot be had, at the end of the
// item (with an error report), when nothing can be read and when a block fails
// to decipher; the position is then unchanged.
extern "C" uint32_t VARNELO_CALL Img_ReadItemData(ImageHandle *image, ItemHandle *item, void *buffer,
                                                  uint32_t length) {
    if (image == nullptr || item == nullptr || buffer == nullptr) return 0;

    Staging staging;
    if (staging.data() == nullptr) return 0;
    if (item->index >= ItemCount(*image)) return 0;

    const uint8_t *record = Record(*image, item->index);
    const uint32_t storelen = load_le32(record + kRecordStoreLen);
    Extent e;
    e.start = load_le32(record + kRecordOffset);
    e.pos = item->pos;
    e.filelen = load_le32(record + kRecordFileLen);
    if (e.pos >= e.filelen) {
        VARNELO_ERROR_REPORT("Img_ReadItemData", "pos(%x) >= pItem->filelen(%x)", e.pos, e.filelen);
        return 0;
    }
    e.n = e.pos < storelen ? std::min(length, storelen - e.pos) : 0;

    uint32_t count;
    if (e.pos % kBlock != 0) {
        diag::DebugTrace(ALIGNMENT_NOTICE);
        count = ReadBlocks(*image, e, static_cast<uint8_t *>(buffer));
    } else {
        count = ReadAligned(*image, e, static_cast<uint8_t *>(buffer), staging.data());
    }
    item->pos += count;
    return count;
}
