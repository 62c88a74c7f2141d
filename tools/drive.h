// Driving the six operations: reading an open item whole, in aligned steps,
// into wherever its bytes go. Uses nothing but include/varnelo.h, so a host
// can copy it as it is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "varnelo.h"

namespace varnelo::tool {

// Bytes asked for per Img_ReadItemData call: a multiple of 16, so every read
// starts on the 16-byte grid and stays on the reader's fast path.
inline constexpr uint32_t kReadBytes = 8u << 20;

// A read buffer of kReadBytes, aligned, taken once per run.
struct ReadBuffer {
    struct Free {
        void operator()(uint8_t *p) const;
    };
    std::unique_ptr<uint8_t[], Free> data;

    // Returns true once the buffer is there; false when memory runs out.
    bool Allocate();
};

// Where an item's bytes go: returns true when it took all `n` bytes; false
// with the reason in `*why`.
using Sink = std::function<bool(const uint8_t *data, uint32_t n, std::string *why)>;

// How a copy ended.
enum class Copied {
    kWhole,   // all `size` bytes passed to the sink
    kEnded,   // the reader delivered fewer: the item's data ends early
    kRefused, // the sink refused bytes
};

// Delivers up to `length` bytes of an item into `buffer` from where the
// last call stopped; returns the count, 0 at its end or on failure. As
// Img_ReadItemData does for an open item.
using ReadFn = std::function<uint32_t(uint8_t *buffer, uint32_t length)>;

// Reads an item through `read` until `size` bytes have come, handing them to
// `sink` and counting them in `*done` (and to `progress` when set). Returns
// kWhole, kEnded when a read delivers nothing first, or kRefused with the
// sink's reason in `*why`.
Copied CopyItem(const ReadFn &read, uint32_t size, const Sink &sink, ReadBuffer &buffer, uint64_t *done,
                std::string *why, const std::function<void(uint64_t)> &progress = {});

// Reads the open `item` from its position until `size` bytes have come,
// handing them to `sink` and counting them in `*done` (and to `progress`
// when set). Returns kWhole, kEnded when a read delivers nothing first, or
// kRefused with the sink's reason in `*why`.
Copied CopyItem(const ImageOps &ops, ImageHandle *image, ItemHandle *item, uint32_t size, const Sink &sink,
                ReadBuffer &buffer, uint64_t *done, std::string *why,
                const std::function<void(uint64_t)> &progress = {});

} // namespace varnelo::tool
