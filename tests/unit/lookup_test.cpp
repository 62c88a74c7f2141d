// Finding items, their size, and closing them.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "reader_fixture.h"
#include "support/capture.h"
#include "support/linked.h"

namespace {

using namespace varnelo::testing;

// Records of the shared container, by index.
ContainerBuilder Catalogue(bool enciphered) {
    // Records take their index from the order of the add calls, and the `index` values in Cases()
    // rely on it: a new record goes at the end, or the expected indexes have to move with it.
    ContainerBuilder b(enciphered);
    b.add({"MAINTYPE", "SUBTYPE", Bytes(40, 1), {}, 48, 40});  // 0
    b.add({"MAINTYPE", "SUBTYPE", Bytes(10, 2)});              // 1: same tags as 0
    b.add({"VIDEZOR ", "first video", Bytes(30, 3)});          // 2
    b.add({"VIDEZOR ", "second video", Bytes(30, 4)});         // 3
    b.add({"Maintype", "SUBTYPE", Bytes(5, 5)});               // 4: case differs
    // The length is passed explicitly because a std::string built from the literal alone would
    // stop at the first NUL and drop the padding.
    b.add({std::string("ABC\0\0\0\0\0", 8), std::string("S\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 16), Bytes(6, 6)}); // 5
    b.add({std::string("VIDEZOR\0", 8), "plain sub", Bytes(7, 7)}); // 6
    b.add({"12345678", "1234567890ABCDEF", Bytes(9, 8)});     // 7: every byte of both widths used
    return b;
}

// One lookup and its outcome. The shown pair is shorter than the tags asked for when they hold a
// NUL: the trace stops there, while the lookup goes on through the full width.
struct LookupCase {
    const char *name;
    std::string maintype; // full width + NUL
    std::string subtype;
    int index;            // -1: no match
    std::string shown_main; // as %s prints them
    std::string shown_sub;
};

// Tags are compared over 8 and 16 bytes, so text that looks the same can miss: "SUBTYPE" padded
// with spaces is not record 0. The main type "VIDEZOR " with its trailing space matches whatever
// the subtype and gives the first such record, so asking for "second video" still yields index 2,
// not 3. With a NUL in place of the space the subtype counts again: "plain sub" finds 6, "first
// video" finds nothing.
std::vector<LookupCase> Cases() {
    return {
        {"exact match", Main("MAINTYPE"), Sub("SUBTYPE"), 0, "MAINTYPE", "SUBTYPE"},
        {"main type alone", Main("VIDEZOR "), Sub("no such subtype"), 2, "VIDEZOR ", "no such subtype"},
        {"main type alone, stored subtype asked", Main("VIDEZOR "), Sub("second video"), 2, "VIDEZOR ",
         "second video"},
        {"VIDEZOR with a NUL is ordinary", Main(std::string("VIDEZOR\0", 8)), Sub("plain sub"), 6, "VIDEZOR",
         "plain sub"},
        {"VIDEZOR with a NUL, other subtype", Main(std::string("VIDEZOR\0", 8)), Sub("first video"), -1, "VIDEZOR",
         "first video"},
        {"case differs", Main("maintype"), Sub("SUBTYPE"), -1, "maintype", "SUBTYPE"},
        {"case differs, stored upper and lower", Main("Maintype"), Sub("SUBTYPE"), 4, "Maintype", "SUBTYPE"},
        {"subtype case differs", Main("MAINTYPE"), Sub("subtype"), -1, "MAINTYPE", "subtype"},
        {"bytes after a NUL count (main)", std::string("ABC\0XYZ\0", 8) + '\0', Sub("S"), -1, "ABC", "S"},
        {"bytes after a NUL count (sub)", Main(std::string("ABC\0\0\0\0\0", 8)),
         std::string("S\0junk\0\0\0\0\0\0\0\0\0\0", 16) + '\0', -1, "ABC", "S"},
        {"NUL-padded tags match", Main(std::string("ABC\0\0\0\0\0", 8)), Sub("S"), 5, "ABC", "S"},
        {"full-width tags", std::string("12345678") + '\0', std::string("1234567890ABCDEF") + '\0', 7, "12345678",
         "1234567890ABCDEF"},
        {"space-padded is not NUL-padded", Main("MAINTYPE"), Sub("SUBTYPE         "), -1, "MAINTYPE",
         "SUBTYPE         "},
        {"no match", Main("NOTHERE"), Sub("X"), -1, "NOTHERE", "X"},
    };
}

class LookupTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ContainerBuilder b = Catalogue(GetParam());
        b.write(dir.file("catalogue.img"));
        image = Img_Open(dir.file("catalogue.img").c_str());
        ASSERT_NE(image, nullptr);
        // Img_Open is done by now, so its allocations drop out of the counts, and the zero that
        // NullArgumentsSendOnlyTheFirstTrace expects concerns Img_OpenItem alone.
        Faults::Reset();
    }
    void TearDown() override { Img_Close(image); }

    TempDir dir;
    // Built before SetUp opens the image and destroyed after TearDown has closed it.
    LeakCheck leaks;
    ImageHandle *image = nullptr;
};

TEST_P(LookupTest, TableOfCasesWithTheirTraces) {
    for (const LookupCase &c : Cases()) {
        for (int repeat = 0; repeat < 2; ++repeat) { // the same answer every time
            DebugCapture capture(LinkedListener());
            ItemHandle *item = Img_OpenItem(image, c.maintype.c_str(), c.subtype.c_str());
            std::vector<std::string> want = {"Img_OpenItem now! \n",
                                             "Img_OpenItem[" + c.shown_main + "][" + c.shown_sub + "]\n"};
            if (c.index < 0) {
                want.push_back("Img_OpenItem: cannot find item " + c.shown_main + " " + c.shown_sub);
                EXPECT_EQ(item, nullptr) << c.name;
            } else {
                ASSERT_NE(item, nullptr) << c.name;
                EXPECT_EQ(item->index, static_cast<uint32_t>(c.index)) << c.name;
                EXPECT_EQ(item->pos, 0u) << c.name;
            }
            // Compared before the handle is closed, so that nothing Img_CloseItem might send can
            // mix with the lookup's texts.
            EXPECT_EQ(capture.texts(), want) << c.name;
            if (item != nullptr) {
                EXPECT_EQ(Img_CloseItem(image, item), 0);
            }
        }
    }
}

TEST_P(LookupTest, NullArgumentsSendOnlyTheFirstTrace) {
    const std::string m = Main("MAINTYPE"), s = Sub("SUBTYPE"), v = Main("VIDEZOR ");
    // The last row asks for the main type that matches on its own: a null subtype is refused even
    // where its value would not matter.
    struct {
        ImageHandle *image;
        const char *main;
        const char *sub;
    } calls[] = {{nullptr, m.c_str(), s.c_str()}, {image, nullptr, s.c_str()}, {image, m.c_str(), nullptr},
                 {image, v.c_str(), nullptr}};
    for (const auto &call : calls) {
        DebugCapture capture(LinkedListener());
        EXPECT_EQ(Img_OpenItem(call.image, call.main, call.sub), nullptr);
        EXPECT_EQ(capture.texts(), std::vector<std::string>{"Img_OpenItem now! \n"});
    }
    EXPECT_EQ(Faults::Calls(Op::Alloc), 0u);
}

TEST_P(LookupTest, HandleAllocationFailureIsReported) {
    DebugCapture capture(LinkedListener());
    FailNextAllocation();
    EXPECT_EQ(Img_OpenItem(image, Main("MAINTYPE").c_str(), Sub("SUBTYPE").c_str()), nullptr);
    const auto texts = capture.texts();
    // The trace that shows the tags does not come; the error report is the second text.
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(texts[0], "Img_OpenItem now! \n");
    const std::string &report = texts[1];
    const size_t cut = report.find('\n');
    ASSERT_NE(cut, std::string::npos);
    // regex_match has to cover the whole first line. The source line number may be any digits, so
    // edits to items.cpp that shift it do not fail the test, but moving or renaming the file does.
    EXPECT_TRUE(std::regex_match(report.substr(0, cut), std::regex(R"(ERROR:src/container/items\.cpp\[[0-9]+\])")))
        << report;
    EXPECT_EQ(report.substr(cut + 1), "FUNC:Img_OpenItem:malloc\n");
}

TEST_P(LookupTest, SizeIsFilelenAndCloseCodes) {
    // Two handles to one record: each has its own position, so reading 32 bytes through the first
    // leaves the second at 0.
    ItemHandle *first = Img_OpenItem(image, Main("MAINTYPE").c_str(), Sub("SUBTYPE").c_str());
    ItemHandle *second = Img_OpenItem(image, Main("MAINTYPE").c_str(), Sub("SUBTYPE").c_str());
    ASSERT_TRUE(first && second);
    EXPECT_NE(first, second);
    EXPECT_EQ(Img_GetItemSize(image, first), 40u); // not the 48 stored
    uint8_t buffer[64];
    EXPECT_EQ(Img_ReadItemData(image, first, buffer, 32), 32u);
    EXPECT_EQ(first->pos, 32u);
    EXPECT_EQ(second->pos, 0u);
    EXPECT_EQ(Img_GetItemSize(image, first), 40u);
    EXPECT_EQ(Img_GetItemSize(nullptr, first), 0u);
    EXPECT_EQ(Img_GetItemSize(image, nullptr), 0u);

    ItemHandle stray{99, 0}; // from an image with more records
    EXPECT_EQ(Img_GetItemSize(image, &stray), 0u);

    // The item alone decides the code: a null item gives 863 with or without an image, and an open
    // one closes with 0 even when the image is null. These closes stay last, since the handles are
    // in use up to here.
    EXPECT_EQ(Img_CloseItem(image, nullptr), 863);
    EXPECT_EQ(Img_CloseItem(nullptr, nullptr), 863);
    EXPECT_EQ(Img_CloseItem(nullptr, first), 0);
    EXPECT_EQ(Img_CloseItem(image, second), 0);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, LookupTest, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

TEST(Lookup, EmptyTableFindsNothing) {
    LeakCheck leaks;
    TempDir dir;
    ContainerBuilder(true).write(dir.file("empty.img"));
    ImageHandle *image = Img_Open(dir.file("empty.img").c_str());
    ASSERT_NE(image, nullptr);
    DebugCapture capture(LinkedListener());
    EXPECT_EQ(Img_OpenItem(image, Main("VIDEZOR ").c_str(), Sub("x").c_str()), nullptr);
    // The double space is the tag's own trailing space followed by the separator.
    const std::vector<std::string> want = {"Img_OpenItem now! \n", "Img_OpenItem[VIDEZOR ][x]\n",
                                           "Img_OpenItem: cannot find item VIDEZOR  x"};
    EXPECT_EQ(capture.texts(), want);
    Img_Close(image);
}

} // namespace
