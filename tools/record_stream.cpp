// Reading a record through a reader or through the archive library.
#include "record_stream.h"

namespace varnelo::tool {

void RecordStream::OpenItem(const ImageOps &ops, ImageHandle *image, ItemHandle *item) {
    // Comes first, while ops_ and image_ still belong to the old item; with the new values it
    // would be given back to the wrong image.
    Close();
    ops_ = &ops;
    image_ = image;
    item_ = item;
}

void RecordStream::OpenIndex(const Catalogue &catalogue, uint32_t index) {
    Close();
    catalogue_ = &catalogue;
    index_ = index;
    position_ = 0;
}

uint32_t RecordStream::Size() const {
    if (item_ != nullptr) return ops_->Img_GetItemSize(image_, item_);
    return catalogue_ != nullptr ? catalogue_->record(index_).filelen : 0;
}

uint32_t RecordStream::Read(uint8_t *buffer, uint32_t length) {
    // The call takes no offset, so the position is the reader's to keep; position_ serves the
    // catalogue route alone.
    if (item_ != nullptr) return ops_->Img_ReadItemData(image_, item_, buffer, length);
    if (catalogue_ == nullptr) return 0;
    const uint32_t got = catalogue_->Read(index_, position_, buffer, length);
    position_ += got;
    return got;
}

void RecordStream::Close() {
    if (item_ != nullptr) ops_->Img_CloseItem(image_, item_);
    // The null pointers make a second Close do nothing and let Read and Size return 0.
    item_ = nullptr;
    catalogue_ = nullptr;
}

} // namespace varnelo::tool
