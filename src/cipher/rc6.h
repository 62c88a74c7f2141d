// RC6-32/20 (32-bit words, 20 rounds) in the decryption direction only: the
// key schedule, the deciphering of one 16-byte block, and the freeing of a
// schedule. Blocks are independent (no chaining).
#pragma once

#include <cstdint>

namespace varnelo::cipher {

inline constexpr int kRounds = 20;
inline constexpr int kScheduleWords = 2 * kRounds + 4; // 44
inline constexpr int kBlockBytes = static_cast<int>(4 * sizeof(uint32_t)); // a block is four 32-bit words
inline constexpr int kMaxKeyBytes = 32;

inline constexpr int32_t kDecryptNullArgument = 166;
inline constexpr int32_t kReleaseNullSchedule = 208;

// Builds the 44-word schedule for the key of `*length` bytes (1 to 32) at
// `key`. Returns the new schedule, which the caller gives back through
// release(); null when `key` is null or the memory cannot be had.
uint32_t *setup(const uint8_t *key, const int32_t *length);

// Deciphers the 16-byte block at `in` into the 16 bytes at `out`; `out` may
// equal `in`. Returns 0; returns 166 and writes nothing when an argument is
// null. Keeps no state and allocates nothing.
int32_t decrypt(const uint32_t *schedule, const uint8_t *in, uint8_t *out);

// Frees a schedule made by setup(). Returns 0, or 208 when `schedule` is null.
int32_t release(uint32_t *schedule);

} // namespace varnelo::cipher
