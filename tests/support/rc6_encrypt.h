// RC6-32/20 in the encryption direction, for tests only. The library holds
// nothing but the decryption direction; tests use this to make enciphered
// blocks and containers. It has its own key schedule and shares no code with
// the library, so a fault in one does not hide the same fault in the other.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace varnelo::testing {

inline constexpr size_t kRc6BlockBytes = 16;
inline constexpr size_t kRc6ScheduleWords = 44;
inline constexpr size_t kFormatKeyBytes = 32;

// The three key regions of a container.
inline constexpr int kHeaderRegion = 0;
inline constexpr int kItemTableRegion = 1;
inline constexpr int kItemDataRegion = 2;

class Rc6Encryptor {
  public:
    // Expands the key of `len` bytes (0 to 255) at `key`. Throws
    // std::invalid_argument for a null key or a longer one.
    Rc6Encryptor(const uint8_t *key, size_t len);

    // Enciphers the 16-byte block at `in` into `out`; `out` may equal `in`.
    void encrypt_block(const uint8_t in[kRc6BlockBytes], uint8_t out[kRc6BlockBytes]) const;

    // Enciphers `len` bytes in place as independent blocks; `len` must be a
    // multiple of 16 (throws std::invalid_argument otherwise).
    void encrypt_blocks(uint8_t *data, size_t len) const;

    // The expanded key S[0] to S[43].
    const std::array<uint32_t, kRc6ScheduleWords> &schedule() const { return s_; }

  private:
    std::array<uint32_t, kRc6ScheduleWords> s_{};
};

// The 32-byte key of region 0 (header), 1 (item table) or 2 (item data).
// Throws std::out_of_range for any other region.
const uint8_t *FormatKey(int region);

} // namespace varnelo::testing
