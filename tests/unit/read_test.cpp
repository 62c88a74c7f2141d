// Reading item data: both paths, plain and enciphered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "reader_fixture.h"
#include "support/capture.h"
#include "support/linked.h"
#include "support/rc6_encrypt.h"

namespace {

using namespace varnelo::testing;

// The most that one read of the file asks for: 10 MiB, a multiple of 16, so a full chunk ends on a
// block border and the enciphered reads need no rounding until the last one.
constexpr uint32_t kChunk = 0xA00000;
// The text expected when a read starts at a pos that is not a multiple of 16. Written as byte
// escapes, it compares the same whatever encoding the compiler assumes for the source.
const std::string kNotice = "\xC7\xEB\xB0\xB4\xD5\xD5\xB6\xD4\xC6\xEB\xB9\xE6\xD4\xF2\xC0\xB4\xB4\xA6\xC0\xED\xA3\xA1";

// Builds the expected report with both numbers in hexadecimal: pos 100 and filelen 100 appear as
// pos(64) and filelen(64). The longest result has 64 characters, so 96 bytes suffice.
std::string ReportLine(uint32_t pos, uint32_t filelen) {
    char text[96];
    std::snprintf(text, sizeof text, "FUNC:Img_ReadItemData:pos(%x) >= pItem->filelen(%x)\n", pos, filelen);
    return text;
}

// The second line of each error report, the whole text of everything else.
std::vector<std::string> Texts(const DebugCapture &capture) {
    // An error report is recognised by its prefix and loses its first line, so the tests do not
    // depend on what stands there. A report without a line break is kept whole and then fails the
    // comparison.
    std::vector<std::string> out;
    for (const std::string &t : capture.texts()) {
        if (t.rfind("ERROR:", 0) == 0 && t.find('\n') != std::string::npos) out.push_back(t.substr(t.find('\n') + 1));
        else out.push_back(t);
    }
    return out;
}

// The order has to match kSub and the add() calls in Items(), because ReadTest::Open compares
// these values with the index found in the table. kItems is the number of items and doubles as the
// first index outside the table.
enum Item { kSmall, kPastLen, kShort, kEmpty, kBig, kItems };
const char *const kSub[kItems] = {"small", "past length", "short", "empty", "big"};

// The last two numbers of a description are the stored length and the filelen. "past length"
// stores 48 bytes for a filelen of 40, "short" stores 32 for a filelen of 50, so the tests can
// tell which of the two limits a read obeys. The big item needs a full chunk and a second read for
// its last 40 bytes.
ContainerBuilder Items(bool enciphered) {
    ContainerBuilder b(enciphered);
    b.add({"DATA", kSub[kSmall], Bytes(100, 1), 7001});             // an odd offset
    b.add({"DATA", kSub[kPastLen], Bytes(48, 2), {}, 48, 40});     // stored past its length
    b.add({"DATA", kSub[kShort], Bytes(32, 3), {}, 32, 50});       // stored short of its length
    b.add({"DATA", kSub[kEmpty], {}});
    b.add({"DATA", kSub[kBig], Bytes(kChunk + 40, 4)});
    return b;
}

enum class Said { Nothing, Notice, Report };
// Zero cannot stand for "no read", since it is the valid start of a read at the beginning of an
// item.
constexpr int64_t kNoRead = -1;

struct ReadCase {
    const char *name;
    Item item;
    uint32_t pos;
    uint32_t length;
    // Count and placed differ where stored data runs past filelen: "aligned past filelen" writes
    // all 48 stored bytes but reports 40. A caller's buffer must therefore have room for more than
    // the returned count.
    uint32_t count;  // result, and how far pos moves
    uint32_t placed; // bytes written to the buffer, from its start
    std::vector<uint32_t> plain_reads, enciphered_reads; // sizes asked of the file
    // Where the first read starts, relative to the item's offset; each later
    // read starts where the one before it ended.
    int64_t plain_at, enciphered_at;
    Said said;
};

// A plain read asks for exactly the bytes it needs. An enciphered read from an aligned pos rounds
// up to whole blocks, 17 to 32 and 100 to 112. Off the grid it goes block by block from the block
// that holds pos: from 5, 11 bytes end at 16 and take one block, 12 take two, 27 end at 32 and
// still take two, 28 take three.
std::vector<ReadCase> Cases() {
    // "off grid past filelen" shows both limits: from 37, 48 - 37 = 11 bytes are placed and 40 -
    // 37 = 3 counted. The report depends on filelen alone, so pos 32 of "short", at the end of its
    // data but below 50, gives 0 in silence. With length 0xFFFFFFFF the sum of pos and length
    // would wrap in 32 bits, so the length has to be limited against what remains: kChunk + 40 -
    // 16 = kChunk + 24.
    return {
        {"aligned, length 0", kSmall, 0, 0, 0, 0, {}, {}, kNoRead, kNoRead, Said::Nothing},
        {"aligned, one byte", kSmall, 0, 1, 1, 1, {1}, {16}, 0, 0, Said::Nothing},
        {"aligned, 17 bytes", kSmall, 0, 17, 17, 17, {17}, {32}, 0, 0, Said::Nothing},
        {"aligned, whole item", kSmall, 0, 100, 100, 100, {100}, {112}, 0, 0, Said::Nothing},
        {"aligned, more than stored", kSmall, 0, 1000, 100, 100, {100}, {112}, 0, 0, Said::Nothing},
        {"aligned, from the middle", kSmall, 16, 32, 32, 32, {32}, {32}, 16, 16, Said::Nothing},
        {"off grid, length 0", kSmall, 5, 0, 0, 0, {}, {}, kNoRead, kNoRead, Said::Notice},
        {"off grid, rest of the block", kSmall, 5, 11, 11, 11, {11}, {16}, 5, 0, Said::Notice},
        {"off grid, into the second block", kSmall, 5, 12, 12, 12, {12}, {16, 16}, 5, 0, Said::Notice},
        {"off grid, to the end of the second", kSmall, 5, 27, 27, 27, {27}, {16, 16}, 5, 0, Said::Notice},
        {"off grid, into the third", kSmall, 5, 28, 28, 28, {28}, {16, 16, 16}, 5, 0, Said::Notice},
        {"off grid, the last byte", kSmall, 99, 10, 1, 1, {1}, {16}, 99, 96, Said::Notice},
        {"at the end", kSmall, 100, 10, 0, 0, {}, {}, kNoRead, kNoRead, Said::Report},
        {"at the end, length 0", kSmall, 100, 0, 0, 0, {}, {}, kNoRead, kNoRead, Said::Report},
        {"aligned past filelen", kPastLen, 0, 100, 40, 48, {48}, {48}, 0, 0, Said::Nothing},
        {"off grid past filelen", kPastLen, 37, 100, 3, 11, {11}, {16}, 37, 32, Said::Notice},
        {"at filelen", kPastLen, 40, 100, 0, 0, {}, {}, kNoRead, kNoRead, Said::Report},
        {"beyond filelen", kPastLen, 48, 100, 0, 0, {}, {}, kNoRead, kNoRead, Said::Report},
        {"stored short of filelen", kShort, 0, 100, 32, 32, {32}, {32}, 0, 0, Said::Nothing},
        {"at storelen below filelen", kShort, 32, 100, 0, 0, {}, {}, kNoRead, kNoRead, Said::Nothing},
        {"empty item", kEmpty, 0, 16, 0, 0, {}, {}, kNoRead, kNoRead, Said::Report},
        {"one whole chunk", kBig, 0, kChunk, kChunk, kChunk, {kChunk}, {kChunk}, 0, 0, Said::Nothing},
        {"a chunk and a byte", kBig, 0, kChunk + 1, kChunk + 1, kChunk + 1, {kChunk, 1}, {kChunk, 16}, 0, 0,
         Said::Nothing},
        {"the rest, length 0xFFFFFFFF", kBig, 16, 0xFFFFFFFFu, kChunk + 24, kChunk + 24, {kChunk, 24}, {kChunk, 32},
         16, 16, Said::Nothing},
    };
}

class ReadTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        builder.write(dir.file("items.img"));
        image = Img_Open(dir.file("items.img").c_str());
        ASSERT_NE(image, nullptr);
        // Writing and opening the container also count as calls, so the counters are reset here
        // and a test starts from zero.
        Faults::Reset();
    }
    // Closes the image before the members, the leak check among them, are destroyed. If the open
    // in SetUp failed, this passes null, which Img_Close accepts.
    void TearDown() override { Img_Close(image); }

    ItemHandle *Open(Item which) {
        const std::string m = Main("DATA"), s = Sub(kSub[which]);
        ItemHandle *item = Img_OpenItem(image, m.c_str(), s.c_str());
        EXPECT_NE(item, nullptr);
        // The names are looked up through the table, so a wrong index would make the later
        // comparisons use another item's data. 99 lies outside the enum, so a null item fails this
        // check too instead of being dereferenced.
        EXPECT_EQ(item != nullptr ? item->index : 99u, static_cast<uint32_t>(which));
        return item;
    }

    TempDir dir;
    LeakCheck leaks;
    ContainerBuilder builder = Items(GetParam());
    ImageHandle *image = nullptr;
};

TEST_P(ReadTest, TableOfCases) {
    const bool enc = GetParam();
    for (const ReadCase &c : Cases()) {
        SCOPED_TRACE(c.name);
        ItemHandle *item = Open(c.item);
        ASSERT_NE(item, nullptr);
        item->pos = c.pos;
        std::vector<uint8_t> buffer(c.placed + 64);
        // Neighbouring bytes get different values, so a write past the placed bytes is unlikely to
        // match what was there, as it might with a constant fill. The 64 spare bytes leave room to
        // catch whole blocks written too far.
        for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(0xA5 ^ i);
        const std::vector<uint8_t> before = buffer;

        // Starts after the item is opened, since Img_OpenItem sends traces too, and the texts are
        // compared before the item is closed.
        DebugCapture capture(LinkedListener());
        Faults::StartLog();
        const uint32_t count = Img_ReadItemData(image, item, buffer.data(), c.length);

        EXPECT_EQ(count, c.count);
        // pos advances by the returned count, not by the bytes placed, so in the cases past
        // filelen it stops at filelen exactly.
        EXPECT_EQ(item->pos, c.pos + c.count);
        const std::vector<uint8_t> stored = builder.stored(c.item, c.pos + c.placed);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + c.placed, stored.begin() + c.pos))
            << "placed bytes differ";
        EXPECT_TRUE(std::equal(buffer.begin() + c.placed, buffer.end(), before.begin() + c.placed))
            << "bytes past the placed ones were touched";

        std::vector<uint32_t> reads;
        std::vector<uint64_t> offsets, want_offsets;
        for (const ReadRecord &r : Faults::Reads()) {
            reads.push_back(r.requested);
            offsets.push_back(r.offset);
        }
        EXPECT_EQ(reads, enc ? c.enciphered_reads : c.plain_reads);
        const int64_t first = enc ? c.enciphered_at : c.plain_at;
        // Guards the sum below: with kNoRead it would point one byte before the item, which does
        // no harm as long as there are no reads to compare.
        ASSERT_EQ(first == kNoRead, reads.empty());
        // Turns the relative start into a file position: the last byte of the small item, pos 99,
        // is enciphered in the block at 96, so the read starts at 7001 + 96 = 7097. Later reads
        // must follow without gap or overlap, as in 7001, 7017, 7033 for three blocks.
        uint64_t at = builder.placed(c.item).offset + static_cast<uint64_t>(first);
        for (uint32_t size : reads) {
            want_offsets.push_back(at);
            at += size;
        }
        EXPECT_EQ(offsets, want_offsets);

        std::vector<std::string> want;
        if (c.said == Said::Notice) want.push_back(kNotice);
        if (c.said == Said::Report) want.push_back(ReportLine(c.pos, builder.placed(c.item).filelen));
        EXPECT_EQ(Texts(capture), want);
        EXPECT_EQ(Img_CloseItem(image, item), 0);
    }
}

TEST_P(ReadTest, SequentialReadsEndWithTheReport) {
    // filelen 40, storelen 48: 37 bytes, then 3 (off grid), then the report.
    ItemHandle *item = Open(kPastLen);
    uint8_t buffer[128];
    DebugCapture capture(LinkedListener());
    // The first read starts on the grid and is silent. It leaves pos at 37, off the grid, so the
    // second sends the notice. At 40 the end check comes first: 40 is no multiple of 16 either,
    // yet the two last calls send the report and no notice.
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 37), 37u);
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 100), 3u);
    EXPECT_EQ(item->pos, 40u);
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 100), 0u);
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 100), 0u);
    const std::vector<std::string> want = {kNotice, ReportLine(40, 40), ReportLine(40, 40)};
    EXPECT_EQ(Texts(capture), want);
    Img_CloseItem(image, item);
}

// The position belongs to the item handle and not to the image. One handle takes the 100 bytes as
// 48, 48 and 4, all aligned, while the other takes 7 at a time and mostly starts off the grid, so
// both read paths alternate on one file.
TEST_P(ReadTest, TwoHandlesOnOneItemReadIndependently) {
    ItemHandle *a = Open(kSmall);
    ItemHandle *b = Open(kSmall);
    const std::vector<uint8_t> want = builder.stored(kSmall);
    std::vector<uint8_t> got_a, got_b;
    uint8_t buffer[48];
    // Interleaved, with different step sizes.
    for (;;) {
        const uint32_t na = Img_ReadItemData(image, a, buffer, 48);
        got_a.insert(got_a.end(), buffer, buffer + na);
        const uint32_t nb = Img_ReadItemData(image, b, buffer, 7);
        got_b.insert(got_b.end(), buffer, buffer + nb);
        // Both have to be done: the larger steps finish after three rounds, and further calls on
        // that handle keep returning 0 while the other catches up.
        if (na == 0 && nb == 0) break;
    }
    EXPECT_EQ(got_a, want);
    EXPECT_EQ(got_b, want);
    Img_CloseItem(image, a);
    Img_CloseItem(image, b);
}

TEST_P(ReadTest, RefusalsLeavePosAlone) {
    ItemHandle *item = Open(kSmall);
    uint8_t buffer[32] = {};
    DebugCapture capture(LinkedListener());

    // Each null argument is tried with the other arguments valid, so a refusal can be traced to
    // that one alone.
    EXPECT_EQ(Img_ReadItemData(nullptr, item, buffer, 16), 0u);
    EXPECT_EQ(Img_ReadItemData(image, nullptr, buffer, 16), 0u);
    EXPECT_EQ(Img_ReadItemData(image, item, nullptr, 16), 0u);

    FailNextAllocation(); // the staging buffer
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 16), 0u);
    // A read at the end normally sends the report. Silence here shows that the staging buffer is
    // allocated before pos is compared with filelen, an order that callers can observe.
    item->pos = 100; // even at the end: nothing is said
    FailNextAllocation();
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 16), 0u);
    EXPECT_EQ(item->pos, 100u);
    item->pos = 0;

    // The table holds indexes 0 to 4 and kItems is 5, the first one past it. Such a handle must be
    // refused before its record is looked up, which would lie beyond the table.
    ItemHandle stray{kItems, 0}; // an index past this image's table
    EXPECT_EQ(Img_ReadItemData(image, &stray, buffer, 16), 0u);
    EXPECT_EQ(stray.pos, 0u);
    EXPECT_TRUE(capture.texts().empty());
    EXPECT_EQ(item->pos, 0u);
    Img_CloseItem(image, item);
}

// Position 0 leads to the aligned path and 5 to the block path. Both are tried with a read that is
// refused outright and with one that starts and fails before its first byte; in each case pos
// stays put, so the caller can try again.
TEST_P(ReadTest, FailedReadsDeliverNothing) {
    struct Fault {
        const char *what;
        uint32_t pos;
        void (*plan)();
    } faults[] = {
        {"aligned read refused at its position", 0, [] { Faults::Fail(Op::Read, 1); }},
        {"aligned read fails before any byte", 0, [] { Faults::ShortRead(1, 0, true); }},
        {"block read refused at its position", 5, [] { Faults::Fail(Op::Read, 1); }},
        {"block read fails before any byte", 5, [] { Faults::ShortRead(1, 0, true); }},
    };
    for (const Fault &f : faults) {
        ItemHandle *item = Open(kSmall);
        item->pos = f.pos;
        uint8_t buffer[64];
        // Done after the item is opened and before the plan, so that "read 1" is the first read
        // made for the data.
        Faults::Reset();
        f.plan();
        EXPECT_EQ(Img_ReadItemData(image, item, buffer, 40), 0u) << f.what;
        EXPECT_EQ(item->pos, f.pos) << f.what;
        Img_CloseItem(image, item);
    }
}

// A read cut short counts what arrived, whether it then reports the end of
// the file (success) or a failure part of the way.
TEST_P(ReadTest, ShortReadsCountOnlyWhatArrived) {
    const bool enc = GetParam();
    // Enciphered data counts in whole blocks: of 37 bytes two blocks are usable, which gives 32,
    // and of 15 none, which gives 0. In the block row the first block yields 16 - 5 = 11 bytes,
    // and the second, cut at 9, adds nothing. Plain data counts to the byte.
    struct Case {
        const char *what;
        uint32_t pos, length;
        // Applies where the first read is the one cut. The enciphered block row and the big item
        // cut their second read instead, with amounts chosen in the loop.
        uint32_t short_to;                   // bytes the first read delivers
        uint32_t plain_count, enciphered_count;
    } cases[] = {
        {"aligned, 37 of 100 arrive", 0, 100, 37, 37, 32},
        {"aligned, 15 of 112 arrive", 0, 100, 15, 15, 0},
        {"block, 20 of 40 arrive", 5, 40, 20, 20, 11},       // enciphered: the first block's read is whole
        {"second chunk of the big item", 0, kChunk + 40, kChunk, kChunk, kChunk},
    };
    for (const Case &c : cases)
    for (bool then_fail : {false, true}) {
        SCOPED_TRACE(std::string(c.what) + (then_fail ? ", then the read fails" : ""));
        // The length picks the item: just the last row asks for more than a chunk. Its first read
        // arrives whole and its second brings 0 bytes, or 7 in the enciphered image, too few for a
        // block, so the count is one chunk in both.
        const Item which = c.length > kChunk ? kBig : kSmall;
        ItemHandle *item = Open(which);
        item->pos = c.pos;
        std::vector<uint8_t> buffer(c.length);
        Faults::Reset();
        // The block path reads 16 bytes at a time: cut its second read short.
        if (c.pos % 16 != 0 && enc) Faults::ShortRead(2, 9, then_fail);
        else if (which == kBig) Faults::ShortRead(2, enc ? 7 : 0, then_fail);
        else Faults::ShortRead(1, c.short_to, then_fail);
        const uint32_t count = Img_ReadItemData(image, item, buffer.data(), c.length);
        const uint32_t want = enc ? c.enciphered_count : c.plain_count;
        EXPECT_EQ(count, want);
        // The caller can go on from here: pos covers the bytes that were counted, and a partly
        // received block is left to be read again.
        EXPECT_EQ(item->pos, c.pos + want);
        const std::vector<uint8_t> stored = builder.stored(which, c.pos + want);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + want, stored.begin() + c.pos));
        Img_CloseItem(image, item);
    }
}

// A failing decipher step gives 0 with pos unchanged; plain images never
// call it.
TEST_P(ReadTest, DecipherFailureGivesZero) {
    const bool enc = GetParam();
    ItemHandle *item = Open(kSmall);
    // The context used for item data, as the zero results below show for enciphered images. The
    // replacement returns a nonzero status and writes no output.
    auto &ctx = image->contexts[2];
    const auto saved = ctx.decrypt;
    ctx.decrypt = [](const uint32_t *, const uint8_t *, uint8_t *) -> int32_t { return 166; };
    uint8_t buffer[64];
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 64), enc ? 0u : 64u);
    item->pos = 5;
    // The first call went through the aligned path and this one goes through the block path, so
    // both have to check the status. A plain image carries on normally and moves pos from 5 to 25.
    EXPECT_EQ(Img_ReadItemData(image, item, buffer, 20), enc ? 0u : 20u);
    EXPECT_EQ(item->pos, enc ? 5u : 25u);
    // Put back before the image is closed, so the close meets the context as the open left it.
    ctx.decrypt = saved;
    Img_CloseItem(image, item);
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, ReadTest, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

// A container cut short in the middle of an item's data.
TEST(ReadTruncated, OnlyWhatTheFileHoldsIsDelivered) {
    for (bool enc : {false, true}) {
        SCOPED_TRACE(enc ? "enciphered" : "plain");
        LeakCheck leaks;
        TempDir dir;
        ContainerBuilder b(enc);
        b.add({"DATA", "cut", Bytes(100, 5), 6000});
        b.add({"DATA", "gone", Bytes(50, 6), 9000});
        const std::string path = dir.file("cut.img");
        b.write(path);
        // The cut falls inside the data at 6000 + 50 while the header and table stay whole. The
        // open therefore succeeds, and the loss shows only when the items are read.
        std::filesystem::resize_file(path, 6050); // 50 bytes of "cut", nothing of "gone"
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_NE(image, nullptr);

        ItemHandle *cut = Img_OpenItem(image, Main("DATA").c_str(), Sub("cut").c_str());
        std::vector<uint8_t> buffer(100);
        const uint32_t first = Img_ReadItemData(image, cut, buffer.data(), 100);
        EXPECT_EQ(first, enc ? 48u : 50u); // enciphered: three whole blocks arrived
        const std::vector<uint8_t> stored = b.stored(0);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + first, stored.begin()));
        // In the plain image pos is 50 and the file ends there. In the enciphered one it is 48 and
        // two bytes remain, too few to decipher, so the call gives 0 and leaves pos where it was.
        EXPECT_EQ(Img_ReadItemData(image, cut, buffer.data(), 100), 0u); // at the end of the file
        EXPECT_EQ(cut->pos, first);

        ItemHandle *gone = Img_OpenItem(image, Main("DATA").c_str(), Sub("gone").c_str());
        // This item starts at 9000, wholly behind the new end of the file. It can still be opened,
        // since its record is intact, but the read delivers nothing.
        EXPECT_EQ(Img_ReadItemData(image, gone, buffer.data(), 48), 0u);
        EXPECT_EQ(gone->pos, 0u);
        Img_CloseItem(image, cut);
        Img_CloseItem(image, gone);
        Img_Close(image);
    }
}

// Item data that crosses the 4 GiB mark is read from where it lies, never
// from a position that wrapped around to the start of the file. The file is
// sparse, so it takes no disk space.
TEST(ReadLargeFile, PositionsPast4GiBDoNotWrap) {
    // 16 bytes below 4 GiB, so the first block lies under the mark and the other three above it. A
    // 32-bit sum of offset and pos would be 0 from pos 16 on and would fetch the file's header
    // instead.
    constexpr uint32_t kOffset = 0xFFFFFFF0u;
    for (bool enc : {false, true}) {
        SCOPED_TRACE(enc ? "enciphered" : "plain");
        LeakCheck leaks;
        TempDir dir;
        std::vector<uint8_t> data = Bytes(64, 11);
        ContainerBuilder b(enc);
        ItemDesc desc{"DATA", "far", data, kOffset, 64, 64};
        // The builder is told not to store the data; the test writes the 64 bytes itself further
        // down, so they have to be enciphered here as well.
        desc.store = false;
        b.add(desc);
        const std::string path = dir.file("far.img");
        b.write(path);
        std::vector<uint8_t> stored = data;
        // 64 bytes are four whole blocks, so no padding is needed. The key is the one for item
        // data, the same that the reader has to use.
        if (enc) Rc6Encryptor(FormatKey(kItemDataRegion), kFormatKeyBytes).encrypt_blocks(stored.data(), stored.size());
        {
            // Opening for input and output keeps the existing header and table, where output alone
            // would empty the file. The stream closes at the end of this scope, so its bytes are
            // written out before the image is opened.
            std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
            f.seekp(static_cast<std::streamoff>(kOffset));
            f.write(reinterpret_cast<const char *>(stored.data()), static_cast<std::streamsize>(stored.size()));
            ASSERT_TRUE(f.good());
        }
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_NE(image, nullptr);
        ItemHandle *item = Img_OpenItem(image, Main("DATA").c_str(), Sub("far").c_str());
        ASSERT_NE(item, nullptr);
        std::vector<uint8_t> got(64);
        // The three reads follow one another: 16 bytes end exactly at the mark, 3 start on it, and
        // 45 start at pos 19, off the grid, which makes 64 in all. Both the aligned and the block
        // path thus compute a position above 32 bits.
        EXPECT_EQ(Img_ReadItemData(image, item, got.data(), 16), 16u);
        EXPECT_EQ(Img_ReadItemData(image, item, got.data() + 16, 3), 3u);  // aligned, at exactly 4 GiB
        EXPECT_EQ(Img_ReadItemData(image, item, got.data() + 19, 45), 45u); // off grid, past 4 GiB
        EXPECT_EQ(got, data);
        Img_CloseItem(image, item);
        Img_Close(image);
    }
}

} // namespace
