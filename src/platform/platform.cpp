// The shipped library's platform layer: straight to the native backend.
#include "platform/platform.h"

namespace varnelo::platform {

// The native:: qualifier matters in these forwarders: without it, each name would resolve to the
// function itself and recurse.
FileHandle OpenReadOnly(const char *path) { return native::OpenReadOnly(path); }
bool Read(FileHandle file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered) {
    return native::Read(file, position, buffer, length, delivered);
}
bool FileSize(FileHandle file, uint64_t *size) { return native::FileSize(file, size); }
bool CloseFile(FileHandle file) { return native::CloseFile(file); }
void *MemAlloc(size_t size) { return native::MemAlloc(size); }
// The size picks the block's fate: a smaller block passed with kKeptBlockBytes would be kept and
// later handed out as a full-sized one.
void MemFree(void *block, size_t size) { native::MemFree(block, size); }
void SecureZero(void *block, size_t size) { native::SecureZero(block, size); }
void DebugOutput(const char *text) { native::DebugOutput(text); }

} // namespace varnelo::platform
