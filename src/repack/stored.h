// Stored bytes of a container for the repack logic: exact reads of a raw
// source, and the archive library's raw container access (varnelo_stored_*)
// reading through one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "repack/repack.h"

namespace varnelo::repack {

// Reads exactly `length` bytes at `position`. Returns true; false with the
// reason in `*why` (the source's, or where the file ends).
bool ReadExactly(RawSource &raw, uint64_t position, uint8_t *out, size_t length, std::string *why);

// The stored bytes that `raw` gives, brought into plain form by the archive
// library: the item table at `tableoffset`, item data and tail blocks. The
// reason of the source's last failure, or of the end it came to, is kept
// for the caller's message. One thread at a time; `raw` must outlive it.
class StoredAccess {
  public:
    StoredAccess(RawSource *raw, bool enciphered, uint64_t tableoffset);
    ~StoredAccess();
    StoredAccess(const StoredAccess &) = delete;
    StoredAccess &operator=(const StoredAccess &) = delete;

    // False when the library's handle could not be had (memory ran out).
    bool ok() const { return stored_ != nullptr; }
    const VarneloStored *get() const { return stored_; }
    // Why the last read of `raw` failed or came short ("" when none did
    // since the last Forget()).
    const std::string &why() const { return why_; }
    void Forget() { why_.clear(); }

  private:
    static int32_t Read(void *context, uint64_t position, void *buffer, size_t length, size_t *count);
    RawSource *raw_;
    std::string why_;
    VarneloStored *stored_ = nullptr;
};

} // namespace varnelo::repack
