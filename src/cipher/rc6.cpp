// RC6-32/20: key schedule and block decryption.
#include "cipher/rc6.h"

#include "platform/platform.h"

namespace varnelo::cipher {
namespace {

constexpr uint32_t P32 = 0xB7E15163u;
constexpr uint32_t Q32 = 0x9E3779B9u;

inline uint32_t rotl(uint32_t x, uint32_t n) {
    n &= 31;
    return (x << n) | (x >> ((32 - n) & 31));
}

inline uint32_t rotr(uint32_t x, uint32_t n) {
    n &= 31;
    return (x >> n) | (x << ((32 - n) & 31));
}

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline void store_le32(uint8_t *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

} // namespace

// Returns a new 44-word schedule; null when `key` is null or the heap fails.
// The schedule is allocated before the key is looked at, as callers expect
// the allocation to be the first thing that can fail.
uint32_t *setup(const uint8_t *key, const int32_t *length) {
    auto *S = static_cast<uint32_t *>(platform::MemAlloc(kScheduleWords * sizeof(uint32_t)));
    if (S == nullptr) return nullptr;
    if (key == nullptr || length == nullptr || *length < 1 || *length > kMaxKeyBytes) {
        platform::MemFree(S, kScheduleWords * sizeof(uint32_t));
        return nullptr;
    }
    const int b = *length;
    const int c = (b + 3) / 4;

    uint32_t L[kMaxKeyBytes / 4] = {};
    for (int i = b - 1; i >= 0; --i) L[i / 4] = (L[i / 4] << 8) + key[i];

    S[0] = P32;
    for (int i = 1; i < kScheduleWords; ++i) S[i] = S[i - 1] + Q32;

    uint32_t A = 0, B = 0;
    int i = 0, j = 0;
    const int passes = 3 * (c > kScheduleWords ? c : kScheduleWords);
    for (int s = 0; s < passes; ++s) {
        A = S[i] = rotl(S[i] + A + B, 3);
        B = L[j] = rotl(L[j] + A + B, A + B);
        i = (i + 1) % kScheduleWords;
        j = (j + 1) % c;
    }
    platform::SecureZero(L, sizeof L);
    return S;
}

// Returns 0 with the plaintext of `in` in `out`; 166 (nothing written) when
// an argument is null. All four input words are loaded before any output byte
// is stored, so `out` may alias `in`.
int32_t decrypt(const uint32_t *S, const uint8_t *in, uint8_t *out) {
    if (S == nullptr || in == nullptr || out == nullptr) return kDecryptNullArgument;

    uint32_t A = load_le32(in), B = load_le32(in + 4);
    uint32_t C = load_le32(in + 8), D = load_le32(in + 12);

    C -= S[2 * kRounds + 3];
    A -= S[2 * kRounds + 2];
    for (int i = kRounds; i >= 1; --i) {
        const uint32_t t0 = D;
        D = C;
        C = B;
        B = A;
        A = t0;
        const uint32_t u = rotl(D * (2 * D + 1), 5);
        const uint32_t t = rotl(B * (2 * B + 1), 5);
        C = rotr(C - S[2 * i + 1], t) ^ u;
        A = rotr(A - S[2 * i], u) ^ t;
    }
    D -= S[1];
    B -= S[0];

    store_le32(out, A);
    store_le32(out + 4, B);
    store_le32(out + 8, C);
    store_le32(out + 12, D);
    return 0;
}

// Returns 0 once the schedule is wiped and freed; 208 for a null schedule.
int32_t release(uint32_t *schedule) {
    if (schedule == nullptr) return kReleaseNullSchedule;
    platform::SecureZero(schedule, kScheduleWords * sizeof(uint32_t));
    platform::MemFree(schedule, kScheduleWords * sizeof(uint32_t));
    return 0;
}

} // namespace varnelo::cipher
