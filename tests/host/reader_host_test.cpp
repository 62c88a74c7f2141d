// Reading containers end to end through the built plug-in, as a host does.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/builder.h"
#include "support/capture.h"
#include "support/loader.h"
#include "support/tags.h"
#include "varnelo.h"

namespace {

using namespace varnelo::testing;

// The bytes depend only on the seed and the position, so a test can rebuild the expected content
// instead of storing it. A shorter pattern is a prefix of a longer one with the same seed.
std::vector<uint8_t> Pattern(size_t n, uint32_t seed) {
    std::vector<uint8_t> v(n);
    // The shifts below would keep a zero state at zero for ever; the 1 added here keeps seed 0
    // working. It starts at x = 1, which becomes 0x42021 after one round, so the first byte is
    // 0x21.
    uint32_t x = seed * 2654435761u + 1;
    for (auto &b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = static_cast<uint8_t>(x);
    }
    return v;
}

struct Entry {
    std::string maintype, subtype;
    size_t size;
};

// An entry's index is also its Pattern seed. TracesOfOneSession counts on "readme" being entry 3,
// so reordering the list breaks it.
const std::vector<Entry> kEntries = {
    {"VIDEZOR ", "stream", 10 * 1024 * 1024 + 12345}, // more than one 10 MiB chunk
    {"PICTURE", "cover", 4096},
    {"PICTURE", "thumb", 777},
    {"TEXT", "readme", 1},
    {"TEXT", "empty", 0},
    {"BLOB", "odd", 100003},
};

// Runs each test twice, with the parameter deciding whether the container is enciphered.
class ReaderThroughPlugin : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        ASSERT_TRUE(lib.load(BuiltPluginPath())) << lib.error();
        auto get = reinterpret_cast<const ImageOps *(VARNELO_CALL *)(const char *)>(lib.symbol("GetInterface"));
        ASSERT_NE(get, nullptr);
        ops = get(VARNELO_INTERFACE_ID);
        ASSERT_NE(ops, nullptr);
        ContainerBuilder b(GetParam());
        // Asks for items without alignment and a table at 83, an odd offset, so reading can't
        // depend on round file positions.
        b.align_items(1).table_at(83);
        for (size_t i = 0; i < kEntries.size(); ++i)
            b.add({kEntries[i].maintype, kEntries[i].subtype, Pattern(kEntries[i].size, static_cast<uint32_t>(i))});
        path = dir.file("e2e.img");
        b.write(path);
    }

    // The lookup is not asserted, so a library without this export hands a null listener setter to
    // DebugCapture.
    SetListenerFn Listener() const { return reinterpret_cast<SetListenerFn>(lib.symbol("SetDebugListener")); }

    // Reads the whole item in steps of `step` bytes.
    std::vector<uint8_t> ReadAll(ImageHandle *image, ItemHandle *item, uint32_t step) {
        std::vector<uint8_t> out, buffer(step);
        // The call takes no offset: the position advances with the item handle. Only a read of 0
        // bytes ends the loop, so an empty item gives an empty vector.
        for (;;) {
            const uint32_t got = ops->Img_ReadItemData(image, item, buffer.data(), step);
            if (got == 0) break;
            EXPECT_LE(got, step);
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
        }
        return out;
    }

    PluginLibrary lib;
    const ImageOps *ops = nullptr;
    TempDir dir;
    std::string path;
};

TEST_P(ReaderThroughPlugin, EveryItemReadsBackExactly) {
    ImageHandle *image = ops->Img_Open(path.c_str());
    ASSERT_NE(image, nullptr);
    for (size_t i = 0; i < kEntries.size(); ++i) {
        const Entry &e = kEntries[i];
        SCOPED_TRACE(e.subtype);
        const std::string m = Tag(e.maintype, 8), s = Tag(e.subtype, 16);
        ItemHandle *aligned = ops->Img_OpenItem(image, m.c_str(), s.c_str());
        // A second handle on the same item, open at the same time. The first is read to its end
        // before this one starts, so both match only if each handle has its own position.
        ItemHandle *odd = ops->Img_OpenItem(image, m.c_str(), s.c_str());
        ASSERT_TRUE(aligned && odd);
        EXPECT_EQ(ops->Img_GetItemSize(image, aligned), e.size);
        const std::vector<uint8_t> want = Pattern(e.size, static_cast<uint32_t>(i));
        EXPECT_EQ(ReadAll(image, aligned, 1u << 20), want) << "aligned 1 MiB reads";
        // Both steps are odd, so reads start off the 16-byte grid. The big item takes 161
        // full-step reads at 65537 bytes; at 13 it would take over 800,000.
        EXPECT_EQ(ReadAll(image, odd, e.size > 1000000 ? 65537 : 13), want) << "odd-sized reads";
        EXPECT_EQ(ops->Img_CloseItem(image, aligned), 0);
        EXPECT_EQ(ops->Img_CloseItem(nullptr, odd), 0);
    }
    ops->Img_Close(image);
}

TEST_P(ReaderThroughPlugin, TracesOfOneSession) {
    // Capturing starts before the open, so the count below also shows that a successful open sends
    // no text.
    DebugCapture capture(Listener());
    ImageHandle *image = ops->Img_Open(path.c_str());
    ASSERT_NE(image, nullptr);
    const std::string m = Tag("TEXT", 8), s = Tag("readme", 16), missing = Tag("NONE", 16);
    EXPECT_EQ(ops->Img_OpenItem(image, m.c_str(), missing.c_str()), nullptr);
    ItemHandle *item = ops->Img_OpenItem(image, m.c_str(), s.c_str());
    ASSERT_NE(item, nullptr);
    uint8_t buffer[16];
    EXPECT_EQ(ops->Img_ReadItemData(image, item, buffer, 16), 1u);
    EXPECT_EQ(buffer[0], Pattern(1, 3)[0]);
    // Position 1 has reached the length 1, so this read returns 0 and also sends the error text
    // checked as `texts[5]`.
    EXPECT_EQ(ops->Img_ReadItemData(image, item, buffer, 16), 0u);
    EXPECT_EQ(ops->Img_CloseItem(image, item), 0);
    EXPECT_EQ(ops->Img_CloseItem(image, nullptr), 863);
    ops->Img_Close(image);

    const std::vector<std::string> texts = capture.texts();
    ASSERT_EQ(texts.size(), 8u);
    EXPECT_EQ(texts[0], "Img_OpenItem now! \n");
    EXPECT_EQ(texts[1], "Img_OpenItem[TEXT][NONE]\n");
    EXPECT_EQ(texts[2], "Img_OpenItem: cannot find item TEXT NONE");
    EXPECT_EQ(texts[3], "Img_OpenItem now! \n");
    EXPECT_EQ(texts[4], "Img_OpenItem[TEXT][readme]\n");
    // The part after the bracket in the first line is left unchecked. With no line end, `find`
    // gives npos, adding 1 wraps to 0, and the whole text is compared, which fails without
    // throwing.
    EXPECT_EQ(texts[5].substr(texts[5].find('\n') + 1), "FUNC:Img_ReadItemData:pos(1) >= pItem->filelen(1)\n");
    EXPECT_EQ(texts[5].rfind("ERROR:src/container/read.cpp[", 0), 0u) << texts[5];
    EXPECT_EQ(texts[6], "Closing image now! \n");
    EXPECT_EQ(texts[7], "CloseImage OK \n");
}

TEST_P(ReaderThroughPlugin, OpenFailuresGiveNullSilently) {
    DebugCapture capture(Listener());
    EXPECT_EQ(ops->Img_Open(dir.file("missing.img").c_str()), nullptr);
    EXPECT_EQ(ops->Img_Open(dir.path().string().c_str()), nullptr); // a folder
    EXPECT_EQ(ops->Img_Open(""), nullptr);
    EXPECT_EQ(ops->Img_Open(nullptr), nullptr);
    EXPECT_TRUE(capture.texts().empty());
    ops->Img_Close(nullptr);
    // Closing null sends the first closing text but not "CloseImage OK", which a real close adds.
    EXPECT_EQ(capture.texts(), std::vector<std::string>{"Closing image now! \n"});
}

// The name function makes failures read as Plain or Enciphered instead of a bare index.
INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, ReaderThroughPlugin, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

} // namespace
