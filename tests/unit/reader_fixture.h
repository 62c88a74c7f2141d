// Shared helpers of the reader's white-box tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "support/builder.h"
#include "support/fault.h"
#include "support/tags.h"

namespace varnelo::testing {

inline std::vector<uint8_t> Bytes(size_t n, uint8_t seed) {
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + seed + (i >> 9));
    return v;
}

inline std::string Main(const std::string &text) { return Tag(text, 8); }
inline std::string Sub(const std::string &text) { return Tag(text, 16); }

// Makes the next allocation fail, counting from now.
inline void FailNextAllocation() {
    Faults::Reset();
    Faults::Fail(Op::Alloc, 1);
}

// Checks, on scope exit, that nothing the test opened is still allocated or
// open, and resets the fault plan.
class LeakCheck {
public:
    LeakCheck() : allocations_(Faults::LiveAllocations()), files_(Faults::OpenFiles()) { Faults::Reset(); }
    ~LeakCheck() {
        Faults::Reset();
        EXPECT_EQ(Faults::LiveAllocations(), allocations_) << "allocations left behind";
        EXPECT_EQ(Faults::OpenFiles(), files_) << "files left open";
    }
    LeakCheck(const LeakCheck &) = delete;
    LeakCheck &operator=(const LeakCheck &) = delete;

private:
    int64_t allocations_;
    int64_t files_;
};

} // namespace varnelo::testing
