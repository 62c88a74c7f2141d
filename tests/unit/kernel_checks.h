// What the tests of both directions' block kernels share: schedules that
// free themselves, the fixture that runs one kernel and skips it where the
// processor lacks what it needs, the block counts, and the checks that a
// kernel gives what a reference gives on every count, offset and stack
// alignment, out of place and in place.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cipher/rc6.h"
#include "unit/block_buffers.h"
#include "unit/kernels.h"

namespace varnelo::testing {

struct ReleaseSchedule {
    void operator()(uint32_t *schedule) const { cipher::release(schedule); }
};
using Schedule = std::unique_ptr<uint32_t, ReleaseSchedule>;

inline Schedule MakeSchedule(const uint8_t *key, size_t len) {
    const int32_t length = static_cast<int32_t>(len);
    return Schedule(cipher::setup(key, &length));
}

inline Schedule MakeSchedule(const std::vector<uint8_t> &key) { return MakeSchedule(key.data(), key.size()); }

// One kernel of the test's table; skipped on a processor that cannot run it.
class KernelFixture : public ::testing::TestWithParam<KernelUnderTest> {
  protected:
    void SetUp() override {
        const KernelUnderTest &k = GetParam();
        if (k.runsHere != nullptr && !k.runsHere()) GTEST_SKIP() << "this processor lacks " << k.needs;
    }
    void Run(const uint32_t *schedule, const uint8_t *in, uint8_t *out, size_t count) const {
        GetParam().run(schedule, in, out, count);
    }
};

// Every count from 0 to 200: each tail of 1 to 15 blocks after the four-,
// eight- and sixteen-block steps, and each remainder after passes of three
// groups of eight and five groups of sixteen and after a few groups more;
// then a few long runs.
inline std::vector<size_t> Counts() {
    std::vector<size_t> counts;
    for (size_t n = 0; n <= 200; ++n) counts.push_back(n);
    for (size_t n : {255u, 1000u, 4099u}) counts.push_back(n);
    return counts;
}

// What a kernel must give for the blocks `in` under `key`, whose schedule is
// `schedule`.
using Reference = std::vector<uint8_t> (*)(const std::vector<uint8_t> &key, const uint32_t *schedule,
                                           const std::vector<uint8_t> &in);

// Distinct random blocks under random keys of 16, 7 and 32 bytes (from
// `seed`), so that a block landing in the wrong lane or the wrong place
// shows: `run` gives what `reference` gives on every count, input and
// output at offsets from 0 to 63 bytes past a 64-byte boundary, leaves the
// input as it was and writes nothing outside the output.
inline void ExpectReferenceOutOfPlace(BlockRunFn run, uint32_t seed, Reference reference) {
    std::mt19937 rng(seed);
    for (size_t keyBytes : {16u, 7u, 32u}) {
        const std::vector<uint8_t> key = RandomBytes(rng, keyBytes);
        const Schedule s = MakeSchedule(key);
        ASSERT_NE(s, nullptr);
        for (size_t count : Counts()) {
            const size_t inOffset = count % 64;
            const size_t outOffset = (count * 7 + 3) % 64;
            SCOPED_TRACE("key bytes " + std::to_string(keyBytes) + ", count " + std::to_string(count) +
                         ", offsets " + std::to_string(inOffset) + "/" + std::to_string(outOffset));
            const std::vector<uint8_t> plain = RandomBytes(rng, count * cipher::kBlockBytes);
            GuardedBuffer in(plain.size(), inOffset), out(plain.size(), outOffset);
            in.Fill(plain);
            run(s.get(), in.data(), out.data(), count);
            EXPECT_EQ(out.Payload(), reference(key, s.get(), plain));
            EXPECT_EQ(in.Payload(), plain) << "the input was changed";
            EXPECT_TRUE(out.GuardsIntact());
            EXPECT_TRUE(in.GuardsIntact());
        }
    }
}

// In place under a random 32-byte key (from `seed`): `run` gives what
// `reference` gives on every count at every offset within a block and at
// every block's place in a 64-byte line, and writes nothing outside the
// buffer.
inline void ExpectReferenceInPlace(BlockRunFn run, uint32_t seed, Reference reference) {
    std::mt19937 rng(seed);
    const std::vector<uint8_t> key = RandomBytes(rng, 32);
    const Schedule s = MakeSchedule(key);
    ASSERT_NE(s, nullptr);
    for (size_t offset : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u, 16u, 32u, 48u}) {
        for (size_t count : Counts()) {
            SCOPED_TRACE("count " + std::to_string(count) + ", offset " + std::to_string(offset));
            const std::vector<uint8_t> data = RandomBytes(rng, count * cipher::kBlockBytes);
            GuardedBuffer buffer(data.size(), offset);
            buffer.Fill(data);
            run(s.get(), buffer.data(), buffer.data(), count);
            EXPECT_EQ(buffer.Payload(), reference(key, s.get(), data));
            EXPECT_TRUE(buffer.GuardsIntact());
        }
    }
}

// A 32-byte vector spilled with an aligned move faults on a stack that is
// only 16-byte aligned, as it can be on Windows; every position must work.
// Under a random 32-byte key (from `seed`), `run` gives what `reference`
// gives with the stack at every 16-byte position modulo 64. The counts reach
// each kernel's widest loop: 189 blocks with the output 16 bytes past a
// 64-byte boundary are the AVX-512 kernels' leading blocks, two full passes
// of five groups of sixteen and a remainder.
inline void ExpectReferenceAtEveryStackAlignment(BlockRunFn run, uint32_t seed, Reference reference) {
    std::mt19937 rng(seed);
    const std::vector<uint8_t> key = RandomBytes(rng, 32);
    const Schedule s = MakeSchedule(key);
    ASSERT_NE(s, nullptr);
    struct Case {
        size_t count;
        size_t offset; // of input and output past a 64-byte boundary
    };
    for (const Case c : {Case{61, 0}, Case{189, 16}}) {
        const std::vector<uint8_t> data = RandomBytes(rng, c.count * cipher::kBlockBytes);
        const std::vector<uint8_t> expected = reference(key, s.get(), data);
        GuardedBuffer in(data.size(), c.offset);
        in.Fill(data);
        for (size_t shift : {0u, 16u, 32u, 48u}) {
            SCOPED_TRACE("count " + std::to_string(c.count) + ", offset " + std::to_string(c.offset) +
                         ", stack shift " + std::to_string(shift));
            GuardedBuffer out(data.size(), c.offset);
            RunWithStackShift(run, shift, s.get(), in.data(), out.data(), c.count);
            EXPECT_EQ(out.Payload(), expected);
            EXPECT_TRUE(out.GuardsIntact());
        }
    }
}

} // namespace varnelo::testing
