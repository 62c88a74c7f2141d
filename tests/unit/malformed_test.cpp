// Hostile and damaged containers, one row each, plain and enciphered: what
// the open gives, what each read of the row's item counts, that a read never
// writes the caller's buffer past the n = min(length, storelen - pos) bytes it
// may place nor puts anything but the item's own bytes there, and that nothing
// stays allocated or open afterwards.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "support/builder.h"
#include "support/capture.h"
#include "support/linked.h"
#include "support/fault.h"
#include "support/tags.h"

namespace {

using namespace varnelo::testing;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kGuard = 0xA5;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes v(n);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 29 + seed + (i >> 7));
    return v;
}

struct Step {
    uint32_t length;
    uint32_t count;                     // what the read must return
    std::optional<uint32_t> placed = {}; // when set: exactly this many bytes placed
};

struct Row {
    std::string name;
    std::vector<Bytes> files; // each must behave as the row says
    bool opens = false;
    uint64_t allocations = 0; // when nonzero: allocations a failed open may make
    // The row's item, when the image opens: its tags, index and what it reads.
    std::string maintype, subtype;
    bool found = false;
    uint32_t index = 0;
    uint32_t size = 0; // Img_GetItemSize
    Bytes stored;      // the item's stored bytes in plain form
    std::vector<Step> reads;
    uint32_t start = 0;          // the position the reads begin at (set as if earlier reads had moved it)
    std::vector<uint64_t> offsets; // when set: the file offsets that the first read reads at
    bool foreign = false;        // also read through handles with indexes past the table
};

Bytes Cut(Bytes file, size_t size) {
    file.resize(size);
    return file;
}

// A container with one item of `n` bytes, its data right after the table.
ContainerBuilder OneItem(bool enciphered, size_t n = 100) {
    ContainerBuilder b(enciphered);
    b.add(ItemDesc{"ITEM", "row", Pattern(n, 7)});
    return b;
}

void SetU32(ContainerBuilder &b, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) b.header_byte(at + i, static_cast<uint8_t>(v >> (8 * i)));
}

Row Item(const std::string &name, const ContainerBuilder &b, Bytes file, std::vector<Step> reads) {
    Row r;
    r.name = name;
    r.files = {std::move(file)};
    r.opens = true;
    r.maintype = Tag("ITEM", 8);
    r.subtype = Tag("row", 16);
    r.found = true;
    r.size = b.placed(0).filelen;
    r.stored = b.stored(0);
    r.reads = std::move(reads);
    return r;
}

Row Refused(const std::string &name, std::vector<Bytes> files, uint64_t allocations = 0) {
    Row r;
    r.name = name;
    r.files = std::move(files);
    r.allocations = allocations;
    return r;
}

std::vector<Row> Rows(bool enc) {
    std::vector<Row> rows;
    const Bytes good = OneItem(enc).bytes();
    const uint32_t data_at = 80 + 1024;

    std::vector<Bytes> shorts;
    for (size_t n = 0; n < 80; ++n) shorts.push_back(Cut(good, n));
    rows.push_back(Refused("ShorterThanTheHeader", shorts));

    {
        ContainerBuilder b = OneItem(enc);
        b.header_byte(7, 'Z');
        ContainerBuilder lower = OneItem(enc);
        lower.header_byte(0, 'i');
        rows.push_back(Refused("WrongSignature", {b.bytes(), lower.bytes()}));
    }
    {
        ContainerBuilder b(enc); // the header alone
        Row r;
        r.name = "CountZeroIn80Bytes";
        r.files = {b.bytes()};
        r.opens = true;
        r.maintype = Tag("ITEM", 8);
        r.subtype = Tag("row", 16);
        rows.push_back(r);
        b.item_count(1);
        rows.push_back(Refused("CountOneIn80Bytes", {b.bytes()}, 4));
        b.item_count(0xFFFFFFFFu);
        rows.push_back(Refused("CountAllOnesIn80Bytes", {b.bytes()}, 4));
    }
    {
        ContainerBuilder at = OneItem(enc), below = OneItem(enc);
        at.item_count(0x400000);
        below.item_count(0x3FFFFF);
        rows.push_back(Refused("CountAtAndBelowTheLimit", {at.bytes(), below.bytes()}, 4));
    }
    {
        // Past the end; and so close to 4 GiB that a 32-bit end would wrap.
        ContainerBuilder past = OneItem(enc), wrap = OneItem(enc);
        past.table_at(static_cast<uint32_t>(good.size()) + 16);
        SetU32(wrap, 60, 0xFFFFFFF0u);
        rows.push_back(Refused("TableOffsetPastTheEnd", {Cut(past.bytes(), good.size()), wrap.bytes()}, 4));
    }
    {
        ContainerBuilder b(enc);
        for (int i = 0; i < 3; ++i) b.add(ItemDesc{"ITEM", std::to_string(i), Pattern(16, 1)});
        const Bytes three = b.bytes();
        b.item_count(4); // one record more than the file holds
        rows.push_back(Refused("TableRunsPastTheEnd", {b.bytes()}, 4));
        rows.push_back(Refused("TruncatedInTheTable", {Cut(three, 80 + 2 * 1024 + 500), Cut(three, 81)}, 4));
    }
    {
        ItemDesc away{"ITEM", "row", {}};
        away.offset = static_cast<uint32_t>(good.size()) + 1000;
        away.storelen = away.filelen = 64;
        away.store = false;
        ContainerBuilder b(enc);
        b.add(away);
        Row r = Item("ItemOffsetPastTheEnd", b, b.bytes(), {{64, 0}, {16, 0}});
        rows.push_back(r);
    }
    {
        // offset + storelen beyond 4 GiB in a small file: the position is
        // formed in 64 bits, nothing is there, nothing is read.
        ItemDesc high{"ITEM", "row", {}};
        high.offset = 0xFFFFFFF0u;
        high.storelen = high.filelen = 0x100;
        high.store = false;
        ContainerBuilder b(enc);
        b.add(high);
        Row r = Item("ItemRunsPast4GiB", b, b.bytes(), {{64, 0}, {0x100, 0}});
        r.offsets = {0xFFFFFFF0u};
        rows.push_back(r);
        // Further in, a 32-bit sum would wrap to the start of the file and
        // hand out its header as item data.
        r = Item("ItemRunsPast4GiBFurtherIn", b, b.bytes(), {{64, 0}});
        r.start = 0x20;
        r.offsets = {0x100000010u};
        rows.push_back(r);
        r = Item("ItemRunsPast4GiBOffGrid", b, b.bytes(), {{64, 0}});
        r.start = 0x25;
        r.offsets = {enc ? 0x100000010u : 0x100000015u}; // enciphered: the start of the block
        rows.push_back(r);
    }
    {
        ItemDesc shorter{"ITEM", "row", Pattern(30, 3)};
        shorter.filelen = 70;
        ContainerBuilder b(enc);
        b.add(shorter);
        // 30 bytes, then nothing: n is 0 while pos stays below filelen.
        rows.push_back(Item("FileLenAboveStoreLen", b, b.bytes(), {{64, 30, 30}, {64, 0, 0}}));
    }
    {
        ItemDesc longer{"ITEM", "row", Pattern(48, 4)};
        longer.filelen = 40;
        ContainerBuilder b(enc);
        b.add(longer);
        // All 48 stored bytes are placed, 40 counted; then the end.
        rows.push_back(Item("StoreLenAboveFileLen", b, b.bytes(), {{100, 40, 48}, {100, 0, 0}}));
        // From off the grid: 37 -> 48 by the block path, counted to 40.
        rows.push_back(Item("StoreLenAboveFileLenOffGrid", b, b.bytes(), {{37, 37, 37}, {100, 3, 11}, {1, 0, 0}}));
    }
    {
        // The file ends 37 bytes into the item: plain reads get what is
        // there, enciphered ones whole blocks only.
        const ContainerBuilder b = OneItem(enc);
        const Bytes cut = Cut(b.bytes(), data_at + 37);
        if (enc) {
            rows.push_back(Item("TruncatedInAnItem", b, cut, {{64, 32, 32}, {64, 0, 0}}));
            rows.push_back(Item("TruncatedInAnItemOffGrid", b, cut, {{5, 5, 5}, {64, 27, 27}, {64, 0, 0}}));
            rows.push_back(Item("TruncatedInTheFirstBlock", b, Cut(b.bytes(), data_at + 9), {{64, 0, 0}, {3, 0, 0}}));
        } else {
            rows.push_back(Item("TruncatedInAnItem", b, cut, {{64, 37, 37}, {64, 0, 0}}));
            rows.push_back(Item("TruncatedInAnItemOffGrid", b, cut, {{5, 5, 5}, {64, 32, 32}, {64, 0, 0}}));
            rows.push_back(Item("TruncatedInTheFirstBlock", b, Cut(b.bytes(), data_at + 9), {{64, 9, 9}, {3, 0, 0}}));
        }
    }
    {
        // A handle from an image with more records than this one has.
        const ContainerBuilder b = OneItem(enc);
        Row r = Item("IndexNotBelowItemCount", b, b.bytes(), {{64, 64}});
        r.foreign = true;
        rows.push_back(r);
    }
    return rows;
}

struct Param {
    bool enciphered;
    size_t row;
};

void PrintTo(const Param &p, std::ostream *out) { *out << (p.enciphered ? "enciphered" : "plain") << " row " << p.row; }

std::vector<Param> AllRows() {
    std::vector<Param> all;
    for (bool enc : {false, true})
        for (size_t i = 0; i < Rows(enc).size(); ++i) all.push_back({enc, i});
    return all;
}

class Malformed : public ::testing::TestWithParam<Param> {
protected:
    void SetUp() override {
        Faults::Reset();
        allocations_ = Faults::LiveAllocations();
        files_ = Faults::OpenFiles();
    }
    void TearDown() override {
        Faults::Reset();
        EXPECT_EQ(Faults::LiveAllocations(), allocations_) << "allocations outstanding";
        EXPECT_EQ(Faults::OpenFiles(), files_) << "files open";
    }

    // One read: its count, the bytes it placed, and nothing past n.
    void CheckRead(ImageHandle *image, ItemHandle *item, const Row &row, const Step &step) {
        const uint32_t pos = item->pos;
        const uint32_t storelen = static_cast<uint32_t>(row.stored.size());
        const uint32_t n = pos < storelen ? std::min(step.length, storelen - pos) : 0;
        Bytes buffer(step.length + 32, kGuard);
        const uint32_t got = Img_ReadItemData(image, item, buffer.data(), step.length);
        SCOPED_TRACE("read of " + std::to_string(step.length) + " at " + std::to_string(pos));
        EXPECT_EQ(got, step.count);
        EXPECT_EQ(item->pos, pos + got);
        ASSERT_LE(got, n);
        EXPECT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, row.stored.begin() + pos)) << "counted bytes";
        // Past the count, up to n, a read may place the item's next stored
        // bytes (never anything else); past n it writes nothing.
        size_t placed = got;
        while (placed < n && buffer[placed] == row.stored[pos + placed]) ++placed;
        for (size_t j = placed; j < n; ++j) {
            EXPECT_EQ(buffer[j], kGuard) << "byte " << j << " of " << n;
        }
        for (size_t j = n; j < buffer.size(); ++j) {
            ASSERT_EQ(buffer[j], kGuard) << "byte " << j << " past n = " << n;
        }
        if (step.placed) {
            EXPECT_GE(placed, *step.placed);
        }
        if (step.placed && *step.placed < n) {
            EXPECT_EQ(buffer[*step.placed], kGuard) << "placed past " << *step.placed;
        }
    }

    int64_t allocations_ = 0;
    int64_t files_ = 0;
};

TEST_P(Malformed, Row) {
    const Row row = Rows(GetParam().enciphered).at(GetParam().row);
    TempDir dir;
    const std::string path = dir.file("row.img");
    for (size_t f = 0; f < row.files.size(); ++f) {
        SCOPED_TRACE("file " + std::to_string(f) + " of " + std::to_string(row.files.size()) + ", " +
                     std::to_string(row.files[f].size()) + " bytes");
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char *>(row.files[f].data()),
                      static_cast<std::streamsize>(row.files[f].size()));
        }
        Faults::Reset();
        DebugCapture capture(LinkedListener());
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_EQ(image != nullptr, row.opens);
        EXPECT_TRUE(capture.texts().empty()) << "the open sends no text";
        if (image == nullptr) {
            if (row.allocations != 0) {
                EXPECT_EQ(Faults::Calls(Op::Alloc), row.allocations) << "refused before the table";
            }
            continue;
        }
        ItemHandle *item = Img_OpenItem(image, row.maintype.c_str(), row.subtype.c_str());
        EXPECT_EQ(item != nullptr, row.found);
        if (item != nullptr) {
            EXPECT_EQ(item->index, row.index);
            EXPECT_EQ(Img_GetItemSize(image, item), row.size);
            item->pos = row.start;
            Faults::StartLog();
            for (size_t i = 0; i < row.reads.size(); ++i) {
                CheckRead(image, item, row, row.reads[i]);
                if (i == 0 && !row.offsets.empty()) {
                    std::vector<uint64_t> offsets;
                    for (const ReadRecord &r : Faults::Reads()) offsets.push_back(r.offset);
                    EXPECT_EQ(offsets, row.offsets);
                }
            }
            if (row.foreign) {
                for (uint32_t index : {1u, 2u, 0x3FFFFFu, 0xFFFFFFFFu}) {
                    ItemHandle other{index, 0};
                    uint8_t buffer[64];
                    std::fill(std::begin(buffer), std::end(buffer), kGuard);
                    EXPECT_EQ(Img_GetItemSize(image, &other), 0u) << index;
                    EXPECT_EQ(Img_ReadItemData(image, &other, buffer, sizeof buffer), 0u) << index;
                    EXPECT_EQ(other.pos, 0u);
                    EXPECT_TRUE(std::all_of(std::begin(buffer), std::end(buffer), [](uint8_t v) { return v == kGuard; }));
                }
            }
            EXPECT_EQ(Img_CloseItem(image, item), 0);
        }
        Img_Close(image);
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, Malformed, ::testing::ValuesIn(AllRows()), [](const auto &p) {
    return std::string(p.param.enciphered ? "Enciphered" : "Plain") + "_" +
           Rows(p.param.enciphered).at(p.param.row).name;
});

} // namespace
