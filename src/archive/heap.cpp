// The archive library's heap: the C library's own. The cipher code and the
// library allocate through platform.h's MemAlloc and MemFree; in the shared
// library this file gives them malloc() and free(). (A program that links
// the archive code in beside the plug-in's core uses the core's heap instead,
// and leaves this file out.)
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace varnelo::platform {

// Returns a block of `size` bytes (a 1-byte block for 0), or null.
void *MemAlloc(size_t size) { return std::malloc(size == 0 ? 1 : size); }

void MemFree(void *block, size_t size) {
    (void)size;
    std::free(block);
}

// The empty assembly statement, which the compiler must assume reads the
// block, keeps the zeros from being dropped as dead stores.
void SecureZero(void *block, size_t size) {
    if (block == nullptr) return;
    std::memset(block, 0, size);
    __asm__ __volatile__("" : : "r"(block) : "memory");
}

} // namespace varnelo::platform
