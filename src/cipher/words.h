// The pieces the portable kernels of both directions share: blocks as
// little-endian 32-bit words, the rotations and the product both half-rounds
// feed on, running a kernel four blocks and then one block at a time, and
// keeping the kernel chosen for this processor. Included only by the files
// built without vector extensions (blocks.cpp, encrypt.cpp); everything here
// has internal linkage, so no copy of it can come from another file.
#pragma once

#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

constexpr int kLgWordBits = 5;     // log2 of the 32-bit word size
constexpr size_t kScalarLanes = 4; // blocks run side by side

static_assert(std::endian::native == std::endian::little, "blocks are read as little-endian words");

inline uint32_t LoadLe32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline void StoreLe32(uint8_t *p, uint32_t v) { std::memcpy(p, &v, sizeof v); }

// (x * (2x + 1)) rotated left by lg w: the value both half-rounds feed on.
inline uint32_t Mix(uint32_t x) { return std::rotl(x * (2 * x + 1), kLgWordBits); }

inline uint32_t RotlBy(uint32_t x, uint32_t amount) { return std::rotl(x, int(amount & 31)); }

inline uint32_t RotrBy(uint32_t x, uint32_t amount) { return std::rotr(x, int(amount & 31)); }

// What runs `N` consecutive blocks at `in` into `out` under the schedule.
using LanesFn = void (*)(const uint32_t *schedule, const uint8_t *in, uint8_t *out);

// Runs the `count` blocks at `in` into `out`: kScalarLanes at a time through
// `Wide`, the last one to three one by one through `One`.
template <LanesFn Wide, LanesFn One>
inline void RunScalar4(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) {
    for (; count >= kScalarLanes; count -= kScalarLanes) {
        Wide(schedule, in, out);
        in += kScalarLanes * kBlockBytes;
        out += kScalarLanes * kBlockBytes;
    }
    for (; count > 0; --count) {
        One(schedule, in, out);
        in += kBlockBytes;
        out += kBlockBytes;
    }
}

// Returns the kernel `Select` gives for this processor, asking it on the
// first call only. The answer is kept in a constant-initialised atomic, so
// it needs no guard and nothing runs at load time; threads that race on the
// first call all store the same kernel.
template <auto Select>
inline decltype(Select()) ChosenKernel() {
    using Kernel = decltype(Select());
    static constinit std::atomic<Kernel> chosen{nullptr};
    static_assert(std::atomic<Kernel>::is_always_lock_free, "the kernel is kept without a lock");
    Kernel kernel = chosen.load(std::memory_order_relaxed);
    if (kernel == nullptr) {
        kernel = Select();
        chosen.store(kernel, std::memory_order_relaxed);
    }
    return kernel;
}

} // namespace
} // namespace varnelo::cipher
