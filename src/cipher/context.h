// Cipher contexts: a key schedule together with the operations that made it
// and use it. Every image holds three, one per region of the container.
#pragma once

#include <cstdint>

namespace varnelo::cipher {

using SetupFn = uint32_t *(*)(const uint8_t *key, const int32_t *length);
using DecryptFn = int32_t (*)(const uint32_t *schedule, const uint8_t *in, uint8_t *out);
using ReleaseFn = int32_t (*)(uint32_t *schedule);

struct CipherContext {
    uint32_t *schedule; // expanded key, 44 words; null until setup succeeds
    SetupFn setup;      // builds a schedule from a key
    DecryptFn decrypt;  // deciphers one 16-byte block under a schedule
    ReleaseFn release;  // frees a schedule
};

inline constexpr int kContextCount = 3;
inline constexpr int kHeaderContext = 0;    // the 80-byte header
inline constexpr int kItemTableContext = 1; // the item table
inline constexpr int kItemDataContext = 2;  // every item's data

// Fills contexts 0, 1 and 2 in order, each with the RC6 operations and the
// schedule of its format key. Returns true when all three are ready. On
// failure the schedules already built are released, contexts 0 to k (k the
// one that failed) are left with null schedules, later ones are not touched,
// and false is returned.
bool SetUpContexts(CipherContext (&contexts)[kContextCount]);

// Releases each context's schedule through its own release operation and
// clears it. Contexts with a null schedule are skipped.
void ReleaseContexts(CipherContext (&contexts)[kContextCount]);

} // namespace varnelo::cipher
