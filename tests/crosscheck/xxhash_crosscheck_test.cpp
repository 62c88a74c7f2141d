// The repack code's XXH64 against Debian's libxxhash (the reference
// implementation): every length from 0 to 300 bytes, a few long inputs, and
// the same inputs fed in pieces that cut its 32-byte stripes anywhere.
#include <gtest/gtest.h>

#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "repack/repack.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Bytes that differ from place to place, zero bytes among them.
Bytes Noise(size_t n, uint64_t seed) {
    Bytes b(n);
    uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        b[i] = static_cast<uint8_t>(x >> 56);
    }
    return b;
}

uint64_t Ours(const Bytes &data, size_t piece) {
    varnelo::repack::Hash64 h;
    for (size_t at = 0; at < data.size(); at += piece) h.Update(data.data() + at, std::min(piece, data.size() - at));
    return h.Digest();
}

TEST(Xxh64Crosscheck, EveryLengthUpTo300) {
    for (size_t n = 0; n <= 300; ++n) {
        const Bytes data = Noise(n, n);
        const uint64_t want = XXH64(data.data(), data.size(), 0);
        EXPECT_EQ(Ours(data, data.size() + 1), want) << n << " bytes";
        for (size_t piece : {1, 7, 31, 32, 33}) EXPECT_EQ(Ours(data, piece), want) << n << " bytes in pieces of " << piece;
    }
}

TEST(Xxh64Crosscheck, LongInputs) {
    for (const size_t n : {size_t{4095}, size_t{65536}, size_t{1000003}, size_t{5} << 20}) {
        const Bytes data = Noise(n, 77 + n);
        const uint64_t want = XXH64(data.data(), data.size(), 0);
        EXPECT_EQ(Ours(data, data.size()), want) << n << " bytes";
        EXPECT_EQ(Ours(data, 4099), want) << n << " bytes in pieces of 4099";
    }
    const Bytes zeros(size_t{3} << 20, 0);
    EXPECT_EQ(Ours(zeros, zeros.size()), XXH64(zeros.data(), zeros.size(), 0));
}

} // namespace
