// varnelo index in a build without SQLite: it says that it is not
// available there, and why.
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
}

// The tests of the index itself (index_test.cpp) need SQLite to read the
// database back: the run's summary counts them as skipped, with the reason.
TEST(Index, CorpusTests) {
    GTEST_SKIP() << "this build has no SQLite (" << VARNELO_INDEX_WHY << "): the corpus index's tests are not built";
}

} // namespace
