// Buffers for the tests of the block kernels: random bytes, a payload placed
// at a chosen distance from a 64-byte boundary between guard bytes, and a
// call made with the stack moved to every 16-byte position modulo 64.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace varnelo::testing {

inline constexpr uint8_t kGuard = 0xC5; // fill of every byte a kernel must not touch

inline std::vector<uint8_t> RandomBytes(std::mt19937 &rng, size_t n) {
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<uint8_t> out(n);
    for (auto &b : out) b = static_cast<uint8_t>(byte(rng));
    return out;
}

// A buffer whose payload starts `offset` bytes past a 64-byte boundary, with
// guard bytes on both sides.
class GuardedBuffer {
  public:
    GuardedBuffer(size_t bytes, size_t offset) : storage_(bytes + 3 * kPad, kGuard), bytes_(bytes) {
        const auto address = reinterpret_cast<uintptr_t>(storage_.data());
        const size_t toBoundary = (kPad - address % kPad) % kPad;
        data_ = storage_.data() + toBoundary + kPad + offset;
    }
    uint8_t *data() { return data_; }
    void Fill(const std::vector<uint8_t> &payload) {
        if (bytes_ != 0) std::memcpy(data_, payload.data(), bytes_);
    }
    std::vector<uint8_t> Payload() const { return std::vector<uint8_t>(data_, data_ + bytes_); }
    // True when every byte outside the payload still holds the guard.
    bool GuardsIntact() const {
        for (const uint8_t *p = storage_.data(); p < data_; ++p)
            if (*p != kGuard) return false;
        for (const uint8_t *p = data_ + bytes_; p < storage_.data() + storage_.size(); ++p)
            if (*p != kGuard) return false;
        return true;
    }

  private:
    static constexpr size_t kPad = 64;
    std::vector<uint8_t> storage_;
    size_t bytes_;
    uint8_t *data_ = nullptr;
};

using BlockRunFn = void (*)(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count);

// Calls `run` with the stack pointer moved down by `shift` bytes (rounded up
// to 16), so that its frame lands at every 16-byte position modulo 64.
[[gnu::noinline]] inline void RunWithStackShift(BlockRunFn run, size_t shift, const uint32_t *schedule,
                                                const uint8_t *in, uint8_t *out, size_t count) {
    volatile uint8_t *pad = static_cast<volatile uint8_t *>(__builtin_alloca(shift + 1));
    pad[0] = 0;
    run(schedule, in, out, count);
    pad[shift] = 1;
}

} // namespace varnelo::testing
