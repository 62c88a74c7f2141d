// Trace texts and error reports on the debug channel.
#include <gtest/gtest.h>

#include <string>

#include "diag/diag.h"
#include "support/capture.h"
#include "support/linked.h"

namespace {

using varnelo::diag::DebugTrace;
using varnelo::diag::ErrorReport;
using varnelo::testing::DebugCapture;
using varnelo::testing::LinkedListener;

// Sends texts through DebugTrace and ErrorReport while a DebugCapture listens, then compares what
// arrived. Comparing whole lists checks order and count along with the wording, so a text sent
// twice or split in two fails.
TEST(Diag, TraceIsFormattedAndSentOnce) {
    DebugCapture capture(LinkedListener());
    DebugTrace("Img_OpenItem[%s][%s]\n", "MAIN", "SUB");
    DebugTrace("%x|%d|%s", 0x28u, -5, "");
    DebugTrace("no conversions");
    const std::vector<std::string> want = {"Img_OpenItem[MAIN][SUB]\n", "28|-5|", "no conversions"};
    EXPECT_EQ(capture.texts(), want);
}

TEST(Diag, TraceIsCutAt1023Bytes) {
    DebugCapture capture(LinkedListener());
    // Exactly at the limit, so this text must arrive whole; adding four more bytes in the third
    // call must change nothing.
    const std::string exact(1023, 'a');
    const std::string over(5000, 'b');
    DebugTrace("%s", exact.c_str());
    DebugTrace("%s", over.c_str());
    DebugTrace("%s%s", exact.c_str(), "tail");
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], exact);
    EXPECT_EQ(texts[1], over.substr(0, 1023));
    EXPECT_EQ(texts[2], exact);
}

TEST(Diag, ReportFollowsTheTemplate) {
    DebugCapture capture(LinkedListener());
    ErrorReport("Img_ReadItemData", "src/container/read.cpp", 42, "pos(%x) >= pItem->filelen(%x)", 0x200u,
                0x200u);
    ErrorReport("Img_OpenItem", "f.cpp", -1, "malloc");
    // The argument's own percent signs must come through untouched, which shows that the finished
    // message is not used as a format a second time.
    ErrorReport("L", "f", 7, "%s", "100% literal %s %d");
    const std::vector<std::string> want = {
        "ERROR:src/container/read.cpp[42]\nFUNC:Img_ReadItemData:pos(200) >= pItem->filelen(200)\n",
        "ERROR:f.cpp[-1]\nFUNC:Img_OpenItem:malloc\n",
        "ERROR:f[7]\nFUNC:L:100% literal %s %d\n",
    };
    EXPECT_EQ(capture.texts(), want);
}

// Two limits apply in turn: the message is cut to 1023 bytes, then the whole report to 2047. The
// first report comes to 1047 bytes and keeps its newline. The second would be 3240, so it ends
// after 532 of the label's 700 letters, with no message and no final newline.
TEST(Diag, ReportCutsMessageAndWholeReport) {
    DebugCapture capture(LinkedListener());
    const std::string longmsg(3000, 'm');
    ErrorReport("lab", "file", 1, "%s", longmsg.c_str());
    const std::string longpath(1500, 'p');
    const std::string longlabel(700, 'l');
    ErrorReport(longlabel.c_str(), longpath.c_str(), 9, "%s", longmsg.c_str());
    const auto texts = capture.texts();
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "ERROR:file[1]\nFUNC:lab:" + std::string(1023, 'm') + "\n");
    const std::string full = "ERROR:" + longpath + "[9]\nFUNC:" + longlabel + ":" + std::string(1023, 'm') + "\n";
    EXPECT_EQ(texts[1], full.substr(0, 2047));
    EXPECT_NE(texts[1].back(), '\n');
}

// Heap use is counted by tests/heap/diag_heap_test.cpp, in a program of its own.

TEST(Diag, NothingListeningLosesTheText) {
    DebugCapture capture(LinkedListener());
    DebugTrace("before");
    capture.pause();
    DebugTrace("lost %d", 1); // nothing listens: the call simply returns
    ErrorReport("L", "f", 1, "lost %d", 2);
    capture.resume();
    // Shows that texts sent while nothing listened do not stop later ones from arriving.
    DebugTrace("after");
    const std::vector<std::string> want = {"before", "after"}; // nothing kept for a later listener
    EXPECT_EQ(capture.texts(), want);
}

} // namespace
