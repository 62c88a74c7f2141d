// Ranges in the tool's bracket expressions, at their ends: [a-c] takes a
// and c as well as what lies between, and nothing just outside; bytes past
// 0x7f compare as unsigned values.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <fnmatch.h>
#endif

#include <string>

#include "pattern.h"

namespace {

using varnelo::tool::PatternMatches;

TEST(PatternRanges, BothEndsOfARangeMatch) {
    struct Case {
        const char *pattern, *text;
        bool match;
    } cases[] = {
        {"[a-c]", "a", true},
        {"[a-c]", "b", true},
        {"[a-c]", "c", true},
        {"[a-c]", "`", false}, // one below
        {"[a-c]", "d", false}, // one above
        {"[a-c]x", "ax", true},
        {"[a-c]x", "cx", true},
        {"x[a-c]", "xc", true},
        {"*[a-c]", "NOTE.c", true},
        {"[!a-c]", "a", false},
        {"[!a-c]", "c", false},
        {"[!a-c]", "d", true},
        {"[^a-c]", "`", true},
        {"[a-a]", "a", true},
        {"[a-a]", "b", false},
        {"[0-9a-c]", "0", true},
        {"[0-9a-c]", "9", true},
        {"[0-9a-c]", "c", true},
        {"[0-9a-c]", ":", false},
        {"[xa-c]", "c", true},
        {"[a-cx]", "a", true},
        {"[a-cx]", "x", true},
        {"[a-cx]", "d", false},
        {"[c-a]", "b", false}, // an empty range
        {"[\x80-\xff]", "\x80", true},
        {"[\x80-\xff]", "\xff", true},
        {"[\x80-\xff]", "\x7f", false},
        {"[\x01-\x7f]", "\x80", false},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(PatternMatches(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
#if !defined(_WIN32)
        // The system's fnmatch agrees in the "C" locale (this program never
        // sets another).
        EXPECT_EQ(fnmatch(c.pattern, c.text, FNM_NOESCAPE) == 0, c.match) << "fnmatch " << c.pattern << " " << c.text;
#endif
    }
}

} // namespace
