// The one block that the library's heap keeps (see MemAlloc in platform.h):
// a slot for a single pointer, shared by the two backends so that both keep
// the block the same way whatever the C library's allocator does.
#pragma once

#include <atomic>

namespace varnelo::platform {

class KeptBlock {
public:
    constexpr KeptBlock() = default;
    KeptBlock(const KeptBlock &) = delete;
    KeptBlock &operator=(const KeptBlock &) = delete;

    // Empties the slot with one exchange. Returns the block that was kept, or
    // null when there was none (another caller has it, or none was freed
    // yet); the caller then allocates one of its own.
    void *Take() { return slot_.exchange(nullptr, std::memory_order_acq_rel); }

    // Puts `block` in the slot with one exchange. Returns the block that was
    // kept before, or null; the caller gives that one back to the system.
    void *Keep(void *block) { return slot_.exchange(block, std::memory_order_acq_rel); }

private:
    std::atomic<void *> slot_{nullptr};
};

} // namespace varnelo::platform
