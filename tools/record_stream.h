// A record open for reading, by its tags through a reader's operations or
// by its index through the archive library; what the tool reads every
// record's bytes through.
#pragma once

#include <cstdint>

#include "catalogue.h"
#include "varnelo.h"

namespace varnelo::tool {

// One record open for reading from its start: through the reader's
// operations (an item handle of the session's reader), or, for a record
// that its tags cannot reach while the reader is the built-in one, by its
// index through the archive library, which reads the same bytes. Closed by
// Close() or when it goes.
class RecordStream {
public:
    RecordStream() = default;
    RecordStream(const RecordStream &) = delete;
    RecordStream &operator=(const RecordStream &) = delete;
    ~RecordStream() { Close(); }

    // Reads through `ops` from the open `item` of `image`, which the stream
    // closes.
    void OpenItem(const ImageOps &ops, ImageHandle *image, ItemHandle *item);
    // Reads record `index` of `catalogue` by its index.
    void OpenIndex(const Catalogue &catalogue, uint32_t index);

    bool IsOpen() const { return item_ != nullptr || catalogue_ != nullptr; }

    // The item's size: Img_GetItemSize, or the record's filelen.
    uint32_t Size() const;

    // Reads up to `length` bytes from the stream's position on and moves it
    // past them. Returns the count: 0 at the item's end, or when the read
    // failed before anything came.
    uint32_t Read(uint8_t *buffer, uint32_t length);

    // Gives the item handle back to the reader; nothing when not open.
    void Close();

private:
    const ImageOps *ops_ = nullptr;
    ImageHandle *image_ = nullptr;
    ItemHandle *item_ = nullptr;
    const Catalogue *catalogue_ = nullptr;
    uint32_t index_ = 0;
    uint64_t position_ = 0;
};

} // namespace varnelo::tool
