// varnelo index in a build without SQLite: it says that it is not
// available there, and why, whatever else the command line holds.
#include <gtest/gtest.h>

#include <string>

#include "support/builder.h"
#include "tool/child.h"

namespace {

using varnelo::testing::ChildResult;
using varnelo::testing::RunChild;
using varnelo::testing::SiblingProgram;
using varnelo::testing::TempDir;

TEST(Index, NotAvailableInThisBuild) {
    TempDir scratch;
    const ChildResult r =
        RunChild(SiblingProgram("varnelo"), {"index", "-o", scratch.file("c.db"), scratch.path().string()},
                 scratch.path().string());
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.err, std::string("varnelo: index is not available in this build: ") + VARNELO_INDEX_WHY + "\n");
    EXPECT_EQ(r.out, "");
    std::printf("this build has no SQLite (%s): the index's other tests are not built\n", VARNELO_INDEX_WHY);
}

} // namespace
