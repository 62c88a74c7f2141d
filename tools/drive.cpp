// Reading an item whole through the operations table.
#include "drive.h"

#include <algorithm>
#include <new>

namespace varnelo::tool {
namespace {

constexpr size_t kReadAlignment = 4096;

} // namespace

void ReadBuffer::Free::operator()(uint8_t *p) const { ::operator delete[](p, std::align_val_t{kReadAlignment}); }

bool ReadBuffer::Allocate() {
    data.reset(static_cast<uint8_t *>(::operator new[](kReadBytes, std::align_val_t{kReadAlignment}, std::nothrow)));
    return data != nullptr;
}

Copied CopyItem(const ReadFn &read, uint32_t size, const Sink &sink, ReadBuffer &buffer, uint64_t *done,
                std::string *why, const std::function<void(uint64_t)> &progress) {
    *done = 0;
    while (*done < size) {
        uint32_t got = read(buffer.data.get(), kReadBytes);
        if (got == 0) return Copied::kEnded;
        // The reader never delivers more than asked or past the item's end;
        // a plug-in that did would not get its extra bytes written.
        got = static_cast<uint32_t>(std::min<uint64_t>({got, kReadBytes, size - *done}));
        if (!sink(buffer.data.get(), got, why)) return Copied::kRefused;
        *done += got;
        if (progress) progress(got);
    }
    return Copied::kWhole;
}

Copied CopyItem(const ImageOps &ops, ImageHandle *image, ItemHandle *item, uint32_t size, const Sink &sink,
                ReadBuffer &buffer, uint64_t *done, std::string *why, const std::function<void(uint64_t)> &progress) {
    const ReadFn read = [&](uint8_t *data, uint32_t length) { return ops.Img_ReadItemData(image, item, data, length); };
    return CopyItem(read, size, sink, buffer, done, why, progress);
}

} // namespace varnelo::tool
