// The broadcast keys of the vector encryption kernels, in the order their
// rounds use them. Free of any instruction set: each kernel gives its own
// Keys record and Broadcast. Included only by those kernels' files
// (encrypt_avx2.cpp, encrypt_avx512.cpp); everything here is inlined into
// them and has internal linkage.
#pragma once

#include <cstdint>

#include "cipher/rc6.h"

namespace varnelo::cipher {
namespace {

// Fills `keys` from the schedule S, each word through `Broadcast`. Of
// round i (from 1), keys.round[i - 1] holds the keys that round adds to
// words B and D before it uses them, and twice each key plus one: those of
// round i - 1's new C and new A, S[2i - 1] and S[2i - 2]; round 1 adds S[0]
// and S[1], as the cipher's whitening does. keys.finish holds the four the
// finish adds to A, B, C and D: S[42], S[41], S[43] and S[40].
template <auto Broadcast, class Keys>
[[gnu::always_inline]] inline void ExpandKeys(const uint32_t *S, Keys &keys) {
    for (int i = 1; i <= kRounds; ++i) {
        const uint32_t kb = i == 1 ? S[0] : S[2 * i - 1];
        const uint32_t kd = i == 1 ? S[1] : S[2 * i - 2];
        keys.round[i - 1] = {Broadcast(kb), Broadcast(2 * kb + 1), Broadcast(kd), Broadcast(2 * kd + 1)};
    }
    keys.finish[0] = Broadcast(S[2 * kRounds + 2]);
    keys.finish[1] = Broadcast(S[2 * kRounds + 1]);
    keys.finish[2] = Broadcast(S[2 * kRounds + 3]);
    keys.finish[3] = Broadcast(S[2 * kRounds]);
}

} // namespace
} // namespace varnelo::cipher
