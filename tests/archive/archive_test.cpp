// The archive library (varnelo_archive.h), linked as a host links it, held
// against the reader's own Img_ReadItemData (the core linked in beside it),
// the container builder's bytes and the tool's file names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "reader_fixture.h"
#include "support/capture.h"
#include "support/name_cases.h"
#include "support/name_model.h"
#include "varnelo_archive.h"

namespace {

using namespace varnelo::testing;

// Builds containers whose layout is known, opens them through the public calls and compares
// catalogue, reads, lookups, refusals and names with answers worked out another way. Agreement
// carries the main read tests: it opens one file with both the reader and the library and holds a
// read from each against the other and the builder's bytes. ArchiveRead writes a fresh file of the
// six Items() for its tests, which run once plain and once enciphered, and Open closes an archive
// when its scope ends. The later tests stand alone and cover lookup by tags, failed opens, bad
// arguments and file names.
constexpr uint32_t kChunk = 0xA00000; // the reader's chunk

// An open archive, closed at the end of the scope.
struct Open {
    VarneloArchive *archive = nullptr;
    Open() = default;
    // A copy would hold the same pointer and close the archive a second time.
    Open(const Open &) = delete;
    Open &operator=(const Open &) = delete;
    // The close call accepts a null pointer, so a scope left after a failed open needs no test
    // here.
    ~Open() { varnelo_archive_close(archive); }
    VarneloArchive *operator->() const { return archive; }
    operator VarneloArchive *() const { return archive; }
};

// Returns void because ASSERT_TRUE leaves the function with a plain return. A failure therefore
// ends this helper alone; the calling test is marked failed and runs on.
void WriteFile(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

// The values double as record indexes, so they must keep the order of the add() calls in Items()
// and of kSub. kItems comes last to be the count, 6.
enum Item { kSmall, kPastLen, kShort, kEmpty, kOdd, kBig, kItems };
const char *const kSub[kItems] = {"small", "past length", "short", "empty", "odd", "big"};

// The read tests' items: an odd offset, storelen above and below filelen, an
// empty item, a length that ends inside a block, and one of more than a chunk.
ContainerBuilder Items(bool enciphered) {
    ContainerBuilder b(enciphered);
    // 7001 is 437 * 16 + 9, so the item starts 9 bytes past a multiple of 16 in the file.
    b.add({"DATA", kSub[kSmall], Bytes(100, 1), 7001});
    // Stores 48 bytes and states a length of 40: a read must stop at 40 though 8 more bytes are
    // there.
    b.add({"DATA", kSub[kPastLen], Bytes(48, 2), {}, 48, 40});
    // States 50 bytes and stores 32, so a read must stop at 32.
    b.add({"DATA", kSub[kShort], Bytes(32, 3), {}, 32, 50});
    b.add({"DATA", kSub[kEmpty], {}});
    // 77 is 4 * 16 + 13, so the last block is partly filled; 8003 is 3 past a multiple of 16.
    b.add({"DATA", kSub[kOdd], Bytes(77, 4), 8003});
    // The 40 bytes past the chunk are two and a half blocks, so the item both crosses the chunk's
    // edge and ends inside a block.
    b.add({"DATA", kSub[kBig], Bytes(kChunk + 40, 5)});
    return b;
}

// What a read of record `index` can deliver, worked out from the builder's
// layout and the file's size: min(filelen, storelen, the bytes from the
// offset to the end of the file, in whole blocks when enciphered).
uint64_t HeldFor(const ContainerBuilder &b, size_t index, uint64_t filesize) {
    const PlacedItem p = b.placed(index);
    // Must come before the subtraction, which is unsigned: an offset of 9000 in a file of 6050
    // bytes would wrap to a huge count instead of giving 0.
    if (p.offset >= filesize) return 0;
    uint64_t there = filesize - p.offset;
    // A partial block at the end of the file does not count: 50 remaining bytes give 48.
    if (b.enciphered()) there = there / 16 * 16;
    return std::min<uint64_t>({p.filelen, p.storelen, there});
}

// Reads of one archive held against the reader's own: the library's count
// must be min(length, held - position), its bytes the builder's and the
// first that many that Img_ReadItemData delivers from the same position.
class Agreement {
public:
    // The file's size is passed in rather than asked of the builder because a test may cut the
    // file after writing it. The builder is kept by reference and must outlive this object.
    // Failures use EXPECT, since ASSERT cannot be used in a constructor, so a test has to ask
    // ready() before the first Check().
    Agreement(const ContainerBuilder &b, const std::string &path, uint64_t filesize)
        : builder_(b), filesize_(filesize) {
        image_ = Img_Open(path.c_str());
        EXPECT_NE(image_, nullptr);
        EXPECT_EQ(varnelo_archive_open(path.c_str(), &archive_.archive, nullptr), VARNELO_ARCHIVE_OK);
    }
    ~Agreement() { Img_Close(image_); }
    Agreement(const Agreement &) = delete;
    Agreement &operator=(const Agreement &) = delete;

    bool ready() const { return image_ != nullptr && archive_.archive != nullptr; }

    void Check(size_t index, uint64_t position, size_t length) {
        SCOPED_TRACE("record " + std::to_string(index) + " at " + std::to_string(position) + ", length " +
                     std::to_string(length));
        const uint64_t held = HeldFor(builder_, index, filesize_);
        // A position at or past the end wants nothing; with 40 bytes held, position 30 and length
        // 16 want 10. The comparison comes first because held - position is unsigned.
        const uint64_t want = position >= held ? 0 : std::min<uint64_t>(length, held - position);
        // The buffer is sized by what can arrive, not by length, which may be half the range of
        // size_t. For an item of 100 held bytes and that length it has 148 bytes. Bytes past the
        // count should keep 0xA5, and the check further down reads them to find a write that went
        // too far.
        std::vector<uint8_t> got(std::min<uint64_t>(length, held + 32) + 16, 0xA5);
        size_t count = 99;
        ASSERT_EQ(varnelo_archive_read(archive_, static_cast<uint32_t>(index), position, got.data(), length, &count),
                  VARNELO_ARCHIVE_OK);
        ASSERT_EQ(count, want);
        if (want > 0) {
            const std::vector<uint8_t> stored = builder_.stored(index, static_cast<size_t>(position + want));
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(want),
                                   stored.begin() + static_cast<ptrdiff_t>(position)))
                << "not the builder's bytes";
        }
        EXPECT_TRUE(std::all_of(got.begin() + static_cast<ptrdiff_t>(count), got.end(),
                                [](uint8_t v) { return v == 0xA5; }))
            << "bytes past the count were written";

        // The reader from the same position, in one call (it writes up to
        // min(length, storelen - pos) bytes, counted or not).
        if (position > 0xFFFFFFFFu) return;
        const PlacedItem placed = builder_.placed(index);
        if (position >= placed.filelen) return; // the reader reports the end and delivers nothing
        // Clipped rather than cast, because a cast drops the high bits: a length of 2^32 + 5 would
        // ask the reader for 5 bytes.
        const uint32_t asked = static_cast<uint32_t>(std::min<uint64_t>(length, 0xFFFFFFFFu));
        // The reader may write beyond the bytes it counts, so the room follows storelen, not
        // filelen: at position 0 of the item with 48 stored and 40 stated, 100 asked needs 48. A
        // position at or past storelen, such as 40 with 32 stored, gives 0.
        const uint64_t room = position < placed.storelen ? std::min<uint64_t>(asked, placed.storelen - position) : 0;
        std::vector<uint8_t> theirs(room + 16);
        // The position is cast to 32 bits, which is why larger ones have returned already: 2^40
        // would become 0 and compare bytes from the item's start.
        ItemHandle item{static_cast<uint32_t>(index), static_cast<uint32_t>(position)};
        const uint32_t theirs_count = Img_ReadItemData(image_, &item, theirs.data(), asked);
        ASSERT_GE(theirs_count, want) << "the reader delivers fewer bytes than the library counts";
        EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(want), theirs.begin()))
            << "not the reader's bytes";
    }

private:
    const ContainerBuilder &builder_;
    uint64_t filesize_;
    ImageHandle *image_ = nullptr;
    Open archive_;
};

// The parameter picks the form: false builds the container plain, true enciphered. Googletest
// makes a new fixture for each test and writes the file again in SetUp(), so a test may shrink its
// file without disturbing the others.
class ArchiveRead : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        path = dir.file("items.img");
        builder.write(path);
    }
    TempDir dir;
    ContainerBuilder builder = Items(GetParam());
    std::string path;
};

// Every position mod 16, with lengths on both sides of block edges, over
// each small item, and the item's end.
TEST_P(ArchiveRead, AgreesWithTheReaderAtEveryPositionAndLength) {
    Agreement check(builder, path, builder.bytes().size());
    ASSERT_TRUE(check.ready());
    for (size_t index : {kSmall, kPastLen, kShort, kEmpty, kOdd}) {
        // Positions run to 100, the length of the longest small item, so each of the five is read
        // at its exact end and, but for that one, beyond it.
        for (uint64_t position = 0; position <= 100; ++position) {
            for (size_t length : {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 48, 49, 64, 100, 1000})
                check.Check(index, position, length);
        }
        check.Check(index, 0, std::numeric_limits<size_t>::max() / 2);
        check.Check(index, uint64_t{1} << 40, 16); // far past the end: nothing, no error
    }
}

// Around the reader's 10 MiB chunk: lengths one chunk and a byte either
// side, from aligned and off-grid positions on both sides of its edge.
TEST_P(ArchiveRead, AgreesWithTheReaderAcrossChunkEdges) {
    Agreement check(builder, path, builder.bytes().size());
    ASSERT_TRUE(check.ready());
    // From 0 the item has kChunk + 40 bytes, so kChunk + 17 is met in full and kChunk + 100 is
    // clipped to kChunk + 40. From kChunk - 16 there are 56 bytes left and from kChunk 40, so
    // those reads begin by the edge and stop at the item's end.
    for (uint64_t position : {uint64_t{0}, uint64_t{16}, uint64_t{kChunk - 16}, uint64_t{kChunk}}) {
        for (size_t length : {size_t{kChunk - 1}, size_t{kChunk}, size_t{kChunk + 1}, size_t{kChunk + 17},
                              size_t{kChunk + 100}})
            check.Check(kBig, position, length);
    }
    // The reader's block path fetches one block per call, so off the grid
    // its reads stay short; the library's own long off-grid reads are held
    // against the builder's bytes alone (Check does, past 4 KiB the reader
    // is only asked for as many bytes).
    for (uint64_t position : {uint64_t{7}, uint64_t{kChunk - 9}, uint64_t{kChunk + 5}, uint64_t{kChunk + 39}}) {
        // From kChunk - 9, 9 bytes stop exactly at the chunk's edge, 40 cross it, and 4096 are
        // clipped to the 49 that are left. From kChunk + 39 a single byte remains.
        for (size_t length : {size_t{1}, size_t{9}, size_t{40}, size_t{4096}}) check.Check(kBig, position, length);
    }
}

// Long reads off the grid (where the reader takes one block per read):
// against the builder's bytes, every start mod 16.
TEST_P(ArchiveRead, LongReadsOffTheGrid) {
    Open archive;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    const std::vector<uint8_t> stored = builder.stored(kBig);
    std::vector<uint8_t> got(kChunk + 64);
    // The 32 positions meet each remainder mod 16 twice. The first sixteen reads end at kChunk +
    // 24 and the other sixteen at kChunk + 40, the item's exact end: from kChunk / 2 + 3 the
    // length is kChunk / 2 + 37.
    for (uint64_t position = kChunk / 2 - 16; position < kChunk / 2 + 16; ++position) {
        size_t count = 0;
        const size_t length = kChunk / 2 + 40 - static_cast<size_t>(position % 16);
        ASSERT_EQ(varnelo_archive_read(archive, kBig, position, got.data(), length, &count), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(count, std::min<uint64_t>(length, kChunk + 40 - position)) << position;
        ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(count),
                               stored.begin() + static_cast<ptrdiff_t>(position)))
            << position;
    }
}

// A container cut short inside one item's data and before another's.
TEST_P(ArchiveRead, CutShortFileAgreesAndIsTold) {
    ContainerBuilder b(GetParam());
    // The offsets put the items out of table order in the file: the third at 5000, the first at
    // 6000, the second at 9000. The cut at 6050 then leaves the third whole, splits the first and
    // drops the second.
    b.add({"DATA", "cut", Bytes(100, 5), 6000});
    b.add({"DATA", "gone", Bytes(50, 6), 9000});
    b.add({"DATA", "whole", Bytes(20, 7), 5000});
    const std::string cut = dir.file("cut.img");
    b.write(cut);
    std::filesystem::resize_file(cut, 6050); // 50 bytes of "cut", nothing of "gone"
    // Given the size after the cut, so that HeldFor() counts 50 or 48 bytes for the first record,
    // 0 for the second and 20 for the third.
    Agreement check(b, cut, 6050);
    ASSERT_TRUE(check.ready());
    for (size_t index = 0; index < 3; ++index)
        for (uint64_t position = 0; position < 60; ++position)
            for (size_t length : {1, 16, 17, 33, 100}) check.Check(index, position, length);

    Open archive;
    ASSERT_EQ(varnelo_archive_open(cut.c_str(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    VarneloRecord r;
    ASSERT_EQ(varnelo_archive_record(archive, 0, &r), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(r.check, uint32_t{VARNELO_RECORD_CUT_SHORT});
    EXPECT_EQ(r.held, GetParam() ? 48u : 50u);
    ASSERT_EQ(varnelo_archive_record(archive, 1, &r), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(r.check, uint32_t{VARNELO_RECORD_OUTSIDE});
    EXPECT_EQ(r.held, 0u);
    ASSERT_EQ(varnelo_archive_record(archive, 2, &r), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(r.check, uint32_t{VARNELO_RECORD_COMPLETE});
    EXPECT_EQ(r.held, 20u);
}

// A file that shrinks while it is open: the read says READ and counts the
// bytes that did arrive.
TEST_P(ArchiveRead, FileThatShrankGivesReadWithWhatArrived) {
#if defined(_WIN32)
    GTEST_SKIP() << "an open archive keeps others from writing the file on Windows, so it cannot shrink";
#else
    Open archive;
    // Opened before the file is cut, so the archive has taken its figures from the whole file and
    // the read has to meet the missing bytes itself.
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    const PlacedItem big = builder.placed(kBig);
    // Leaves 1005 bytes of the item, which is not a multiple of 16, so plain and enciphered reads
    // stop at different places.
    std::filesystem::resize_file(path, big.offset + 1000 + 5);
    std::vector<uint8_t> got(4096);
    size_t count = 0;
    EXPECT_EQ(varnelo_archive_read(archive, kBig, 3, got.data(), got.size(), &count), VARNELO_ARCHIVE_E_READ);
    // 62 whole blocks make 992 bytes, less the 3 skipped: 989 enciphered, against 1002 plain.
    EXPECT_EQ(count, GetParam() ? 1005u / 16 * 16 - 3 : 1005u - 3); // enciphered: whole blocks only
    const std::vector<uint8_t> stored = builder.stored(kBig, 1100);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(count), stored.begin() + 3));
#endif
}

// The catalogue as the reader sees it: the header and every record in
// plain form, and each record's figures.
TEST_P(ArchiveRead, InfoAndRecordsAreThoseOfTheTable) {
    Open archive;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    VarneloArchiveInfo info;
    ASSERT_EQ(varnelo_archive_info(archive, &info), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(info.enciphered, GetParam() ? 1u : 0u);
    EXPECT_EQ(info.itemcount, uint32_t{kItems});
    EXPECT_EQ(info.itemoffset, 80u);
    EXPECT_EQ(info.filesize, builder.bytes().size());
    const std::vector<uint8_t> header = builder.plain_header();
    EXPECT_TRUE(std::equal(header.begin(), header.end(), info.header));
    const std::vector<uint8_t> table = builder.plain_table();
    for (uint32_t i = 0; i < kItems; ++i) {
        uint8_t bytes[1024];
        ASSERT_EQ(varnelo_archive_record_bytes(archive, i, bytes), VARNELO_ARCHIVE_OK);
        EXPECT_TRUE(std::equal(bytes, bytes + 1024, table.begin() + 1024 * i)) << i;
        VarneloRecord r;
        ASSERT_EQ(varnelo_archive_record(archive, i, &r), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r.maintype), 8), std::string("DATA\0\0\0\0", 8));
        EXPECT_EQ(std::string(reinterpret_cast<char *>(r.subtype), 16), Sub(kSub[i]).substr(0, 16));
        const PlacedItem p = builder.placed(i);
        EXPECT_EQ(r.storelen, p.storelen);
        EXPECT_EQ(r.filelen, p.filelen);
        EXPECT_EQ(r.offset, p.offset);
        EXPECT_EQ(r.found, i);
        EXPECT_EQ(r.held, HeldFor(builder, i, info.filesize));
        // kPastLen counts as complete because its 40 stated bytes are there, and so does the empty
        // item with nothing to deliver. kShort stores 32 of its 50.
        EXPECT_EQ(r.check, static_cast<uint32_t>(i == kShort ? VARNELO_RECORD_STORED_SHORT : VARNELO_RECORD_COMPLETE)) << i;
        EXPECT_EQ(r.reserved, 0u);
    }
}

// Opened from memory, the same bytes give the same catalogue, names and
// reads as the file does.
TEST_P(ArchiveRead, MemoryBlockEqualsTheFile) {
    const std::vector<uint8_t> bytes = builder.bytes();
    Open file, memory;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &file.archive, nullptr), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_archive_open_memory(bytes.data(), bytes.size(), &memory.archive, nullptr), VARNELO_ARCHIVE_OK);
    VarneloArchiveInfo a, b;
    ASSERT_EQ(varnelo_archive_info(file, &a), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_archive_info(memory, &b), VARNELO_ARCHIVE_OK);
    // Compares raw memory, so padding and reserved bytes must match as well as the named fields.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    std::vector<uint8_t> x(kChunk + 64), y(kChunk + 64);
    for (uint32_t i = 0; i < kItems; ++i) {
        VarneloRecord ra, rb;
        ASSERT_EQ(varnelo_archive_record(file, i, &ra), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_archive_record(memory, i, &rb), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(std::memcmp(&ra, &rb, sizeof ra), 0) << i;
        char na[128], nb[128];
        ASSERT_EQ(varnelo_archive_file_name(file, i, na, sizeof na, nullptr), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_archive_file_name(memory, i, nb, sizeof nb, nullptr), VARNELO_ARCHIVE_OK);
        EXPECT_STREQ(na, nb);
        for (uint64_t position : {0, 3, 16, 37, 90}) {
            for (size_t length : {size_t{5}, size_t{16}, size_t{29}, size_t{kChunk + 64}}) {
                // Two different starting values: if neither call set its count, the comparison
                // below would fail.
                size_t ca = 1, cb = 2;
                ASSERT_EQ(varnelo_archive_read(file, i, position, x.data(), length, &ca), VARNELO_ARCHIVE_OK);
                ASSERT_EQ(varnelo_archive_read(memory, i, position, y.data(), length, &cb), VARNELO_ARCHIVE_OK);
                ASSERT_EQ(ca, cb);
                EXPECT_TRUE(std::equal(x.begin(), x.begin() + static_cast<ptrdiff_t>(ca), y.begin()));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(PlainAndEnciphered, ArchiveRead, ::testing::Bool(),
                         [](const auto &param) { return param.param ? "Enciphered" : "Plain"; });

// The lookup of Img_OpenItem: first match in table order, "VIDEZOR " by its
// main type alone, NUL bytes and case significant. Every record's `found`,
// and find() for every record's tags and for some that match none, against
// the reader's own lookup.
TEST(ArchiveFind, AgreesWithImgOpenItem) {
    for (bool enc : {false, true}) {
        SCOPED_TRACE(enc ? "enciphered" : "plain");
        ContainerBuilder b(enc);
        // By the rule above the repeats find an earlier record: 2 finds 0, 5 finds 3 by main type
        // alone, and 10 finds 9. The near misses find themselves: another letter case, a missing
        // or added space, and bytes behind a NUL. Those last strings give their length because a
        // literal alone would stop at its first NUL.
        const std::vector<std::pair<std::string, std::string>> tags = {
            {"DATA", "one"},       {"DATA", "two"},          {"DATA", "one"},        {"VIDEZOR ", "a"},
            {"data", "one"},       {"VIDEZOR ", "b"},        {"VIDEZOR", "a"},       {std::string("DATA\0x", 6), "one"},
            {"DATA", "one "},      {"", ""},                 {"", ""},               {"DATA", std::string("one\0z", 5)},
        };
        for (const auto &[m, s] : tags) b.add({m, s, Bytes(20, 1)});
        TempDir dir;
        const std::string path = dir.file("tags.img");
        b.write(path);
        Open archive;
        ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
        ImageHandle *image = Img_Open(path.c_str());
        ASSERT_NE(image, nullptr);
        // Returns the index as int64_t so that -1 can mean no match without taking a value a
        // 32-bit index could have. The index is copied out before Img_CloseItem() ends the use of
        // the handle.
        auto reader = [&](const std::string &m, const std::string &s) -> int64_t {
            ItemHandle *item = Img_OpenItem(image, Main(m).c_str(), Sub(s).c_str());
            if (item == nullptr) return -1;
            const int64_t index = item->index;
            Img_CloseItem(image, item);
            return index;
        };
        auto library = [&](const std::string &m, const std::string &s) -> int64_t {
            const std::string mm = Main(m), ss = Sub(s);
            uint32_t index = 99;
            const int32_t status = varnelo_archive_find(archive, reinterpret_cast<const uint8_t *>(mm.data()),
                                                        reinterpret_cast<const uint8_t *>(ss.data()), &index);
            if (status == VARNELO_ARCHIVE_E_NOT_FOUND) return -1;
            EXPECT_EQ(status, VARNELO_ARCHIVE_OK);
            return index;
        };
        for (uint32_t i = 0; i < tags.size(); ++i) {
            VarneloRecord r;
            ASSERT_EQ(varnelo_archive_record(archive, i, &r), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(int64_t{r.found}, reader(tags[i].first, tags[i].second)) << i;
            EXPECT_EQ(library(tags[i].first, tags[i].second), reader(tags[i].first, tags[i].second)) << i;
        }
        // Record 3 is the first with this main type; the subtype matches no record and must be
        // ignored.
        EXPECT_EQ(library("VIDEZOR ", "anything"), 3);
        for (const auto &[m, s] : std::vector<std::pair<std::string, std::string>>{
                 {"DATA", "three"}, {"DATA", "ONE"}, {"VIDEZOR", "b"}, {"DAT", "one"}, {"", "x"}})
            EXPECT_EQ(library(m, s), reader(m, s)) << m << "/" << s;
        Img_Close(image);
    }
}

// With no "VIDEZOR " record at all, such a request finds nothing.
TEST(ArchiveFind, MainTypeOnlyWithNoSuchRecord) {
    ContainerBuilder b(false);
    b.add({"DATA", "one", Bytes(4, 1)});
    const std::vector<uint8_t> bytes = b.bytes();
    Open archive;
    ASSERT_EQ(varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    const std::string m = Main("VIDEZOR "), s = Sub("one");
    uint32_t index = 7;
    EXPECT_EQ(varnelo_archive_find(archive, reinterpret_cast<const uint8_t *>(m.data()),
                                   reinterpret_cast<const uint8_t *>(s.data()), &index),
              VARNELO_ARCHIVE_E_NOT_FOUND);
    // A failed lookup leaves the caller's index as it was.
    EXPECT_EQ(index, 7u);
}

// Why a file is no container, with the figures behind each reason, from a
// path and from memory alike.
TEST(ArchiveOpen, RefusalsCarryTheirReasonAndDetail) {
    TempDir dir;
    ContainerBuilder two(false);
    // A table at 96 instead of 80 shows in the details that the offset is taken from the header
    // and not assumed.
    two.table_at(96).add({"DATA", "one", Bytes(10, 1)});
    two.add({"DATA", "two", Bytes(10, 2)});
    const std::vector<uint8_t> good = two.bytes();
    auto with = [&](auto change) {
        ContainerBuilder b = two;
        change(b);
        return b.bytes();
    };
    auto cut = [&](size_t n) { return std::vector<uint8_t>(good.begin(), good.begin() + static_cast<ptrdiff_t>(n)); };
    std::vector<uint8_t> garbage(200, 0x5A);
    // Header bytes 60 to 63 get the value low byte first. 0xFFFFFC00 + 2048 is 2^32 + 1024: summed
    // in 32 bits, the table would seem to end at byte 1024, inside the file; summed in 64 bits it
    // lies outside.
    const std::vector<uint8_t> far = with([](ContainerBuilder &b) { // the header's table offset only
        for (size_t i = 0; i < 4; ++i) b.header_byte(60 + i, static_cast<uint8_t>(0xFFFFFC00u >> (8 * i)));
    });
    struct Case {
        const char *name;
        std::vector<uint8_t> bytes;
        int32_t status;
        VarneloOpenDetail detail;
    };
    // The detail figures stand in the order filesize, tableoffset, tablebytes, itemcount,
    // syserror. 0x400000 records of 1024 bytes make a table of 2^32 bytes; the cut file has 2143
    // bytes where 96 + 2048 = 2144 are needed; nine records would need 9216 bytes from 96.
    const Case cases[] = {
        {"empty file", {}, VARNELO_ARCHIVE_E_TOO_SHORT, {0, 0, 0, 0, 0}},
        {"79 bytes", cut(79), VARNELO_ARCHIVE_E_TOO_SHORT, {79, 0, 0, 0, 0}},
        {"no signature", garbage, VARNELO_ARCHIVE_E_NO_SIGNATURE, {0, 0, 0, 0, 0}},
        {"2^22 records", with([](ContainerBuilder &b) { b.item_count(0x400000); }), VARNELO_ARCHIVE_E_TOO_MANY_ITEMS,
         {0, 96, uint64_t{1} << 32, 0x400000, 0}},
        {"table cut by one byte", cut(96 + 2048 - 1), VARNELO_ARCHIVE_E_TABLE_OUTSIDE, {96 + 2048 - 1, 96, 2048, 2, 0}},
        {"more records than the file holds", with([](ContainerBuilder &b) { b.item_count(9); }),
         VARNELO_ARCHIVE_E_TABLE_OUTSIDE, {good.size(), 96, 9 * 1024, 9, 0}},
        {"table offset past the end", far, VARNELO_ARCHIVE_E_TABLE_OUTSIDE, {far.size(), 0xFFFFFC00u, 2048, 2, 0}},
        {"a whole container", good, VARNELO_ARCHIVE_OK, {0, 0, 0, 0, 0}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const VarneloOpenDetail &want = c.detail;
        const std::string path = dir.file("bad.img");
        WriteFile(path, c.bytes);
        for (bool memory : {false, true}) {
            SCOPED_TRACE(memory ? "memory" : "file");
            VarneloOpenDetail got;
            // Filled with a pattern so that zeros found later must have been written by the call.
            std::memset(&got, 0x77, sizeof got);
            VarneloArchive *archive = reinterpret_cast<VarneloArchive *>(&got); // must be set to null
            // For an empty input the memory form gets a null pointer with size 0, which must be
            // refused as too short and not as a null argument.
            const int32_t status =
                memory ? varnelo_archive_open_memory(c.bytes.empty() ? nullptr : c.bytes.data(), c.bytes.size(),
                                                     &archive, &got)
                       : varnelo_archive_open(path.c_str(), &archive, &got);
            EXPECT_EQ(status, c.status) << varnelo_archive_strerror(status);
            if (c.status != VARNELO_ARCHIVE_OK) {
                EXPECT_EQ(archive, nullptr);
                EXPECT_EQ(got.filesize, want.filesize);
                EXPECT_EQ(got.tableoffset, want.tableoffset);
                EXPECT_EQ(got.tablebytes, want.tablebytes);
                EXPECT_EQ(got.itemcount, want.itemcount);
                EXPECT_EQ(got.syserror, 0);
            } else {
                EXPECT_NE(archive, nullptr);
            }
            // Closed on success alone: if a refusal failed to set archive to null, it would still
            // point at got, which is no archive.
            varnelo_archive_close(status == VARNELO_ARCHIVE_OK ? archive : nullptr);
        }
    }
}

TEST(ArchiveOpen, PathsThatAreNoFile) {
    TempDir dir;
    struct Case {
        const char *name;
        std::string path;
        int32_t status;
        int32_t syserror;
    };
    std::vector<Case> cases = {
        {"missing", dir.file("missing.img"), VARNELO_ARCHIVE_E_CANNOT_OPEN, 2}, // ENOENT, ERROR_FILE_NOT_FOUND
        {"a folder", dir.path().string(), VARNELO_ARCHIVE_E_NOT_REGULAR, 0},
        {"empty path", "", VARNELO_ARCHIVE_E_ARGUMENT, 0},
    };
#if defined(_WIN32)
    cases.push_back({"the NUL device", "NUL", VARNELO_ARCHIVE_E_NOT_REGULAR, 0});
#else
    cases.push_back({"a character device", "/dev/null", VARNELO_ARCHIVE_E_NOT_REGULAR, 0});
    const std::string fifo = dir.file("fifo");
    // Mode 0600 lets this user read the FIFO, so the refusal comes from its kind and not from its
    // permissions. A plain open for reading would block until a writer came.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    cases.push_back({"a FIFO with no writer", fifo, VARNELO_ARCHIVE_E_NOT_REGULAR, 0}); // refused, not waited on
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        VarneloArchive *archive = nullptr;
        VarneloOpenDetail got;
        std::memset(&got, 0x77, sizeof got);
        EXPECT_EQ(varnelo_archive_open(c.path.c_str(), &archive, &got), c.status);
        EXPECT_EQ(archive, nullptr);
        EXPECT_EQ(got.syserror, c.syserror);
        EXPECT_EQ(got.filesize, 0u);
        EXPECT_EQ(got.itemcount, 0u);
    }
    VarneloArchive *archive = nullptr;
    EXPECT_EQ(varnelo_archive_open(nullptr, &archive, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_open(dir.file("x").c_str(), nullptr, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    // A null block is refused as an argument when its size is 5, but with size 0 below it is
    // merely too short.
    EXPECT_EQ(varnelo_archive_open_memory(nullptr, 5, &archive, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_open_memory("x", 1, nullptr, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_open_memory(nullptr, 0, &archive, nullptr), VARNELO_ARCHIVE_E_TOO_SHORT);
    EXPECT_EQ(archive, nullptr);
}

// A path in UTF-8 with letters outside ASCII (on Windows converted and
// opened with CreateFileW).
TEST(ArchiveOpen, Utf8PathWithNonAsciiName) {
    TempDir dir;
    ContainerBuilder b(true);
    b.add({"DATA", "one", Bytes(33, 9)});
    // The letters outside ASCII take two, three and four bytes in UTF-8, and the last one needs a
    // surrogate pair in UTF-16.
    const std::u8string name = u8"\u00e9t\u00e9-\u6587\u4ef6-\U0001F4E6.img";
    const std::filesystem::path path = dir.path() / name;
    {
        // The stream is closed at the end of this inner block, which flushes the bytes to the file
        // before the library opens it.
        std::ofstream out(path, std::ios::binary);
        const std::vector<uint8_t> bytes = b.bytes();
        out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        ASSERT_TRUE(out.good());
    }
    const std::u8string utf8 = path.u8string();
    const std::string text(utf8.begin(), utf8.end());
    Open archive;
    VarneloOpenDetail why{};
    ASSERT_EQ(varnelo_archive_open(text.c_str(), &archive.archive, &why), VARNELO_ARCHIVE_OK) << why.syserror;
    uint8_t got[40];
    size_t count = 0;
    ASSERT_EQ(varnelo_archive_read(archive, 0, 0, got, sizeof got, &count), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(count, 33u);
    const std::vector<uint8_t> want = Bytes(33, 9);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), got));
}

// Bad input gets a status and changes nothing.
TEST(ArchiveCalls, BadInputGetsAStatus) {
    ContainerBuilder b(true);
    b.add({"DATA", "one", Bytes(40, 1)});
    const std::vector<uint8_t> bytes = b.bytes();
    Open archive;
    ASSERT_EQ(varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    uint8_t buffer[64] = {};
    size_t count = 5;
    VarneloRecord record;
    VarneloArchiveInfo info;
    uint8_t raw[1024];
    const uint8_t tag[16] = {};
    uint32_t index = 0;
    char name[64];
    const uint64_t kMax = std::numeric_limits<uint64_t>::max();

    EXPECT_EQ(varnelo_archive_read(nullptr, 0, 0, buffer, 16, &count), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(varnelo_archive_read(archive, 0, 0, nullptr, 16, &count), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_read(archive, 0, 0, buffer, 16, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_read(archive, 1, 0, buffer, 16, &count), VARNELO_ARCHIVE_E_RANGE);
    // The largest index would slip past a bound test that adds one to it, since the sum wraps to
    // 0.
    EXPECT_EQ(varnelo_archive_read(archive, 0xFFFFFFFFu, 0, buffer, 16, &count), VARNELO_ARCHIVE_E_RANGE);
    // position + length must stay within 64 bits. kMax + 2 wraps to 1, and kMax - 15 + 16 wraps to
    // 0, so both are refused; kMax - 16 + 16 is kMax itself and is merely past the end.
    EXPECT_EQ(varnelo_archive_read(archive, 0, kMax, buffer, 2, &count), VARNELO_ARCHIVE_E_RANGE);
    EXPECT_EQ(varnelo_archive_read(archive, 0, kMax - 15, buffer, 16, &count), VARNELO_ARCHIVE_E_RANGE);
    count = 5;
    EXPECT_EQ(varnelo_archive_read(archive, 0, kMax - 16, buffer, 16, &count), VARNELO_ARCHIVE_OK); // ends at 2^64 - 1
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(varnelo_archive_read(archive, 0, 0, nullptr, 0, &count), VARNELO_ARCHIVE_OK);
    // 40 is the item's exact end: success with a count of 0, not an error.
    EXPECT_EQ(varnelo_archive_read(archive, 0, 40, buffer, 16, &count), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(count, 0u);
    EXPECT_TRUE(std::all_of(buffer, buffer + sizeof buffer, [](uint8_t v) { return v == 0; }));

    EXPECT_EQ(varnelo_archive_info(nullptr, &info), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_info(archive, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_record(nullptr, 0, &record), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_record(archive, 0, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_record(archive, 1, &record), VARNELO_ARCHIVE_E_RANGE);
    EXPECT_EQ(varnelo_archive_record_bytes(nullptr, 0, raw), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_record_bytes(archive, 0, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_record_bytes(archive, 1, raw), VARNELO_ARCHIVE_E_RANGE);
    EXPECT_EQ(varnelo_archive_find(nullptr, tag, tag, &index), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_find(archive, nullptr, tag, &index), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_find(archive, tag, nullptr, &index), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_find(archive, tag, tag, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_file_name(nullptr, 0, name, sizeof name, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_file_name(archive, 0, nullptr, 8, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_archive_file_name(archive, 1, name, sizeof name, nullptr), VARNELO_ARCHIVE_E_RANGE);
    varnelo_archive_close(nullptr);
}

TEST(ArchiveCalls, StatusSentences) {
    // The row for 19 holds that number to be unnamed, so a status added under it has to change
    // this table too.
    const std::pair<int32_t, const char *> sentences[] = {
        {VARNELO_ARCHIVE_OK, "success"},
        {VARNELO_ARCHIVE_E_ARGUMENT, "a null argument"},
        {VARNELO_ARCHIVE_E_RANGE, "the record index or range is out of bounds"},
        {VARNELO_ARCHIVE_E_CANNOT_OPEN, "the file cannot be opened"},
        {VARNELO_ARCHIVE_E_NOT_REGULAR, "the path is not a regular file"},
        {VARNELO_ARCHIVE_E_TOO_SHORT, "the file is too short for a container header"},
        {VARNELO_ARCHIVE_E_NO_SIGNATURE, "the file has no container signature, plain or enciphered"},
        {VARNELO_ARCHIVE_E_TOO_MANY_ITEMS, "the item count is too large"},
        {VARNELO_ARCHIVE_E_TABLE_OUTSIDE, "the item table lies outside the file"},
        {VARNELO_ARCHIVE_E_READ, "a read failed"},
        {VARNELO_ARCHIVE_E_NO_MEMORY, "out of memory"},
        {VARNELO_ARCHIVE_E_NOT_FOUND, "no record has these tags"},
        {VARNELO_ARCHIVE_E_BUFFER, "the buffer is too small"},
        {VARNELO_ARCHIVE_E_EXISTS, "the target exists and replacing it was not asked for"},
        {VARNELO_ARCHIVE_E_WRITE, "a write failed"},
        {VARNELO_ARCHIVE_E_LIMIT, "the container would pass a limit of the format"},
        {VARNELO_ARCHIVE_E_SOURCE, "an item's data cannot be read, or its size changed"},
        {VARNELO_ARCHIVE_E_STATE, "the call comes out of order"},
        {VARNELO_ARCHIVE_E_STOPPED, "the caller's sink or source asked to stop"},
        {19, "unknown status"},
        {-1, "unknown status"},
    };
    for (const auto &[status, text] : sentences) EXPECT_STREQ(varnelo_archive_strerror(status), text) << status;
    EXPECT_STREQ(varnelo_archive_version(), VARNELO_ARCHIVE_TEST_VERSION);
}

// Every record's name from an archive of these tags, in record order.
std::vector<std::string> NamesOf(const std::vector<std::pair<std::string, std::string>> &tags) {
    ContainerBuilder b(false);
    for (const auto &[m, s] : tags) b.add({m, s, {}});
    const std::vector<uint8_t> bytes = b.bytes();
    Open archive;
    // EXPECT because ASSERT cannot be used in a function that returns a value. If the open fails,
    // the null test in the loop skips the names and the list comes back empty, which the callers'
    // comparisons then show.
    EXPECT_EQ(varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    std::vector<std::string> names;
    for (uint32_t i = 0; archive.archive != nullptr && i < tags.size(); ++i) {
        char name[128];
        size_t length = 0;
        EXPECT_EQ(varnelo_archive_file_name(archive, i, name, sizeof name, &length), VARNELO_ARCHIVE_OK) << i;
        EXPECT_EQ(length, std::strlen(name)) << i;
        names.emplace_back(name);
    }
    return names;
}

// The names of the shared hostile tables, byte for byte: separators, dots,
// device names, escapes and padding; names that meet, exactly or in letter
// case only, get the index after them. Whatever the bytes, a name is one
// safe path component, and all are distinct ignoring case. And the buffer
// rules of file_name().
TEST(ArchiveNames, FollowTheSharedTables) {
    std::vector<std::pair<std::string, std::string>> hostile;
    for (const NameCase &c : HostileNameCases()) hostile.emplace_back(c.main, c.sub);
    const std::vector<std::string> got = NamesOf(hostile);
    // The loop below indexes both lists, so a result of another length must stop the test here.
    ASSERT_EQ(got.size(), hostile.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], HostileNameCases()[i].name) << i;
    EXPECT_EQ(NamesOf(MeetingNameTags()), MeetingNames());

    // The random table against the model of the rules.
    const auto random = RandomNameTags();
    std::vector<std::string> fields;
    // Cuts or pads to the table's fixed widths: 8 bytes of main type followed by 16 of subtype.
    // NOTE becomes its four letters and four NULs.
    for (const auto &[m, t] : random) fields.push_back((m + std::string(8, '\0')).substr(0, 8) + (t + std::string(16, '\0')).substr(0, 16));
    // These point into the strings of fields, so that list must be complete before the first
    // pointer is taken; a later push_back could move the strings.
    std::vector<std::pair<const uint8_t *, const uint8_t *>> tags;
    for (const std::string &f : fields)
        tags.emplace_back(reinterpret_cast<const uint8_t *>(f.data()), reinterpret_cast<const uint8_t *>(f.data()) + 8);
    EXPECT_EQ(NamesOf(random), ModelFileNames(tags));

    std::vector<std::vector<uint32_t>> seen;
    for (const std::string &name : NamesOf(random)) {
        ASSERT_FALSE(name.empty());
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
        EXPECT_NE(name.front(), '.') << name;
        EXPECT_NE(name.back(), '.') << name;
        EXPECT_NE(name.back(), ' ') << name;
        EXPECT_NE(name.front(), ' ') << name;
        // Printable ASCII but for what some system refuses, or UTF-8 that
        // displays plainly.
        for (size_t at = 0; at < name.size();) {
            uint32_t cp = 0;
            const size_t n = ModelDecode(name, at, &cp);
            // n is the number of bytes decoded, 0 for bad UTF-8. ASSERT leaves the test there, as
            // the loop would otherwise advance by 0 without end.
            ASSERT_GT(n, 0u) << "not UTF-8: " << name;
            EXPECT_TRUE(n == 1 ? cp >= ' ' && cp < 0x7F && std::strchr("/\\:*?\"<>|", static_cast<int>(cp)) == nullptr
                               : ModelPlain(cp))
                << name;
            at += n;
        }
        seen.push_back(ModelFoldedName(name));
    }
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "two names equal under case folding";

    // Room for the name and its NUL, or BUFFER with the length needed.
    ContainerBuilder b(false);
    b.add({"NOTE", "intro", {}});
    b.add({"note", "INTRO", {}});
    const std::vector<uint8_t> bytes = b.bytes();
    Open archive;
    ASSERT_EQ(varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    char name[16];
    size_t length = 0;
    std::memset(name, 'x', sizeof name);
    // The name has 12 characters, so a buffer of 12 lacks room for the NUL and 13 is the least
    // that works. On refusal the first byte becomes NUL and the next is untouched, so no part of
    // the name is left behind.
    EXPECT_EQ(varnelo_archive_file_name(archive, 1, name, 12, &length), VARNELO_ARCHIVE_E_BUFFER);
    EXPECT_EQ(length, 12u); // "note.INTRO~1"
    EXPECT_EQ(name[0], '\0');
    EXPECT_EQ(name[1], 'x');
    // A null buffer with size 0 asks for the length alone, while a null buffer with size 8 is
    // refused as an argument.
    EXPECT_EQ(varnelo_archive_file_name(archive, 1, nullptr, 0, &length), VARNELO_ARCHIVE_E_BUFFER);
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(varnelo_archive_file_name(archive, 1, name, 13, nullptr), VARNELO_ARCHIVE_OK);
    EXPECT_STREQ(name, "note.INTRO~1");
}

#if defined(_WIN32)
// Nothing the library does reaches the debug output channel: open, reads on
// and off the grid, at the end, failures. (On Linux the library holds no
// channel at all; the archive_tables check shows it.)
TEST(ArchiveCalls, NothingOnTheDebugChannel) {
    TempDir dir;
    ContainerBuilder b(true);
    b.add({"DATA", "one", Bytes(100, 1)});
    const std::string path = dir.file("one.img");
    b.write(path);
    DebugCapture capture(nullptr);
    Open archive;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive.archive, nullptr), VARNELO_ARCHIVE_OK);
    uint8_t buffer[128];
    size_t count = 0;
    // 0 is on the grid, 5 off it, 100 the item's exact end and 200 beyond. The results are ignored
    // because what matters here is output on the channel.
    for (uint64_t position : {0, 5, 100, 200}) varnelo_archive_read(archive, 0, position, buffer, 37, &count);
    varnelo_archive_read(archive, 3, 0, buffer, 37, &count);
    VarneloArchive *none = nullptr;
    varnelo_archive_open(dir.file("missing").c_str(), &none, nullptr);
    // The reader's own calls are seen, so the capture works.
    ImageHandle *image = Img_Open(path.c_str());
    // Counted after Img_Open() and before Img_Close(): the library's calls and the reader's open
    // must have sent nothing, and the text of the close then shows that the capture was listening.
    const size_t before = capture.texts().size();
    Img_Close(image);
    // The message is evaluated on failure alone, so front() is not called on an empty list.
    EXPECT_EQ(before, 0u) << capture.texts().front();
    EXPECT_GT(capture.texts().size(), 0u);
}
#endif

} // namespace
