// The archive library's writer: its containers against the test builder's
// (an independent maker of the same format), its placement of records given
// by the caller, its limits, its sources and its path target's rules.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/builder.h"
#include "varnelo_archive.h"

namespace {

using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// A sink that keeps the whole file in memory and checks the order of calls.
struct MemorySink {
    // The file as received so far. Its size is also the position the next call must have, so no
    // separate end counter is kept.
    Bytes bytes;
    size_t calls = 0;
    // Counts calls with null data, not runs of zeros: a run handed over in two calls would count
    // as 2 here.
    size_t holes = 0;
    bool out_of_order = false;

    // Appends at the end of `bytes` whatever `position` says. A wrong position is recorded in
    // `out_of_order`, which is not reset, so a test can check it once after the finish. The return
    // value 0 tells the writer to go on.
    static int32_t Take(void *context, uint64_t position, const void *data, size_t length) {
        auto *self = static_cast<MemorySink *>(context);
        ++self->calls;
        if (position != self->bytes.size()) self->out_of_order = true;
        if (data == nullptr) {
            ++self->holes;
            // A hole is spelled out as real zeros, so `bytes` can be compared with an expected
            // file whether or not the writer made holes.
            self->bytes.resize(self->bytes.size() + length, 0);
        } else {
            const auto *p = static_cast<const uint8_t *>(data);
            self->bytes.insert(self->bytes.end(), p, p + length);
        }
        return 0;
    }
};

// Test data in which neighbouring bytes differ, so it holds no run of zeros. The term `i * 7`
// repeats after 256 bytes; `i >> 9` shifts the values by one for each further 512, so blocks laid
// at the wrong place show up. With seed 1, byte 0 is 1, byte 1 is 8 and byte 512 is 2 (1 + 3584 +
// 1, modulo 256).
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 9));
    return b;
}

// Sets the names and the data and leaves the other fields at their defaults; a test that wants a
// fixed offset or a stored length sets it on the result.
ItemDesc Item(std::string maintype, std::string subtype, Bytes data) {
    ItemDesc item;
    item.maintype = std::move(maintype);
    item.subtype = std::move(subtype);
    item.data = std::move(data);
    return item;
}

// Makes a name field of fixed width, since a writer item takes its names as bare pointers without
// a length. "MAIN0" at width 8 becomes five letters and three zeros; a longer string would be cut
// to `width`.
Bytes Tag(const std::string &s, size_t width) {
    Bytes t(s.begin(), s.end());
    t.resize(width, 0);
    return t;
}

// A file that can't be opened reads as empty, so callers check the size or the content and not an
// error.
Bytes ReadFile(const std::string &path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Cuts an old file to nothing before writing. The stream is closed on return, so the bytes can be
// read back at once; a failed write is not reported.
void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Names in `dir` other than `keep`.
std::vector<std::string> Others(const std::filesystem::path &dir, const std::vector<std::string> &keep) {
    // A directory is listed in no fixed order, so callers look at whether the result is empty or
    // how many names it has, not at which comes first. Called after a writer's end, it shows a
    // temporary file left behind.
    std::vector<std::string> out;
    for (const auto &entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (std::find(keep.begin(), keep.end(), name) == keep.end()) out.push_back(name);
    }
    return out;
}

struct LayoutCase {
    const char *name;
    bool enciphered;
    // Byte position of the item table, 80 being the first byte after the header.
    uint32_t table_at;
    uint32_t align;
    // One item per entry, in this order; 0 makes an item without bytes, and an empty list a
    // container without records.
    std::vector<size_t> sizes;
};

// Names a layout by its name in test output and ctest's test names.
void PrintTo(const LayoutCase &c, std::ostream *os) { *os << c.name; }

class WriterMatchesBuilder : public ::testing::TestWithParam<LayoutCase> {};

// The writer's own layout (table after the header, items in order, each at
// the next multiple of the alignment) gives the builder's bytes exactly.
TEST_P(WriterMatchesBuilder, SameBytes) {
    // The same container is described twice, to the builder and to the writer, and the two files
    // are compared at the end. A byte set on one side must be set on the other too.
    const LayoutCase &c = GetParam();
    ContainerBuilder builder(c.enciphered);
    builder.table_at(c.table_at).align_items(c.align);
    // Bytes 8 and 79 are the first after the eight-letter mark and the last of the header. They
    // show that the writer keeps what the caller's header holds outside the fields it sets itself.
    builder.header_byte(8, 0x5A).header_byte(79, 0xA5);
    std::vector<Bytes> data;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        data.push_back(Pattern(c.sizes[i], static_cast<uint8_t>(i)));
        builder.add(Item("MAIN" + std::to_string(i), "sub", data.back()));
        // Bytes 3 and 1023 lie outside the names and the lengths, one near each end of the record,
        // and must come through from the caller's record unchanged.
        builder.record_byte(i, 3, static_cast<uint8_t>(0x10 + i)).record_byte(i, 1023, 0xEE);
    }
    const Bytes expected = builder.bytes();

    // Declared before the writer and alive until after its free, because the writer calls back
    // into it by pointer.
    MemorySink sink;
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink,
                                         c.enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN, &w),
              VARNELO_ARCHIVE_OK);
    uint8_t header[80] = {};
    std::memcpy(header, "IMAGEWTY", 8);
    header[8] = 0x5A;
    header[79] = 0xA5;
    header[56] = 0xFF; // the writer sets the count and the offset itself
    header[61] = 0xFF;
    ASSERT_EQ(varnelo_writer_set_header(w, header), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_writer_set_layout(w, c.table_at, c.align), VARNELO_ARCHIVE_OK);
    // `record`, `main`, `sub` and `whole` end with each pass, before the finish, so equal files
    // also show that the add keeps what it needs of them. The item's own bytes stay alive in
    // `data`.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        uint8_t record[1024] = {};
        record[3] = static_cast<uint8_t>(0x10 + i);
        record[1023] = 0xEE;
        // With 0xFF in these twelve bytes, a length or an offset left as the caller gave it would
        // make the files differ.
        std::memset(record + 36, 0xFF, 12); // storelen, filelen, offset: set by the writer
        const Bytes main = Tag("MAIN" + std::to_string(i), 8), sub = Tag("sub", 16);
        VarneloWriterItem item{};
        item.record = record;
        item.maintype = main.data();
        item.subtype = sub.data();
        item.source = VARNELO_SOURCE_MEMORY;
        item.data = data[i].data();
        item.size = data[i].size();
        // What the builder stores in the rest of an enciphered item's last block.
        const Bytes whole = builder.stored(i, (data[i].size() + 15) / 16 * 16);
        // An enciphered item is stored in whole blocks of 16 bytes, and the tail gives the bytes
        // after its data. For 21 bytes the stored form is 32 and the tail 11; for 16 or 0 bytes
        // the tail is empty. A plain item is stored at its exact length and needs none.
        if (c.enciphered) {
            item.tail = whole.data() + data[i].size();
            item.taillength = static_cast<uint32_t>(whole.size() - data[i].size());
        }
        // 99 is no index these cases can give, so an add that left the variable alone would be
        // noticed even for record 0.
        uint32_t index = 99;
        ASSERT_EQ(varnelo_writer_add(w, &item, &index), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(index, i);
    }
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK) << varnelo_writer_message(w);
    VarneloWriteResult result{};
    ASSERT_EQ(varnelo_writer_result(w, &result), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(result.filesize, expected.size());
    EXPECT_EQ(result.itemcount, c.sizes.size());
    // `placed` is asked after the finish, when the positions are settled, and must name the same
    // offsets as the builder's own record of its layout.
    for (size_t i = 0; i < c.sizes.size(); ++i) {
        uint32_t offset = 0, storelen = 0, filelen = 0;
        ASSERT_EQ(varnelo_writer_placed(w, static_cast<uint32_t>(i), &offset, &storelen, &filelen),
                  VARNELO_ARCHIVE_OK);
        EXPECT_EQ(offset, builder.placed(i).offset);
        EXPECT_EQ(filelen, c.sizes[i]);
    }
    varnelo_writer_free(w);
    EXPECT_FALSE(sink.out_of_order);
    // The comparison takes in header, table, gaps and data together, so the 0xFF fillers above
    // would show here if one had survived.
    ASSERT_EQ(sink.bytes.size(), expected.size());
    EXPECT_TRUE(sink.bytes == expected);
}

// The sizes sit on and around the 16-byte block: 15, 16, 17, 21, and 262145, one more than 256
// KiB. A table at 88 starts in the middle of a block. In PlainTableFurther the table takes 4096 to
// 6144, the first item of 3 bytes starts at 6144 and the second at 6656, the next multiple of 512.
// The last argument turns each row's name into a test name, so names must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Layouts, WriterMatchesBuilder,
                         ::testing::Values(LayoutCase{"PlainEmpty", false, 80, 1, {}},
                                           LayoutCase{"EncipheredEmpty", true, 80, 1, {}},
                                           LayoutCase{"PlainPacked", false, 80, 1, {21, 0, 16, 4099, 262145}},
                                           LayoutCase{"EncipheredPacked", true, 80, 1, {21, 0, 16, 4099, 262145}},
                                           LayoutCase{"EncipheredAligned", true, 80, 16, {1, 15, 17, 5000000}},
                                           LayoutCase{"PlainTableFurther", false, 4096, 512, {3, 70000}},
                                           LayoutCase{"EncipheredTableOffGrid", true, 88, 1, {33, 48, 9}}),
                         [](const ::testing::TestParamInfo<LayoutCase> &row) { return std::string(row.param.name); });

// A record source over a table in memory that scribbles over the lengths
// and the offset, which the writer sets itself; it counts its calls.
struct TableSource {
    // Not owned: the table must live until the writer has finished, because the records are asked
    // for during the finish.
    const Bytes *table;
    size_t calls = 0;
    // Record `index` is the 1024 bytes at `index * 1024`, so index 2 starts at 2048. There is no
    // check against the table's size; the caller adds no more items than the table has records.
    static int32_t Give(void *context, uint32_t index, uint8_t record[1024]) {
        auto *self = static_cast<TableSource *>(context);
        ++self->calls;
        std::memcpy(record, self->table->data() + size_t{index} * 1024, 1024);
        std::memset(record + 36, 0xEE, 12); // storelen, filelen, offset
        return 0;
    }
};

// Records placed by the caller where the builder puts them, where they
// overlap each other (on and off the other's block grid) and the header,
// give the builder's file byte for byte: each region is enciphered on its own
// grid, and where regions overlap, the first that covers a byte gives it. The
// same when the records' bytes come from a record source at the finish.
TEST(Writer, PlacedOverlappingRecordsGiveTheFileBack) {
    // Four runs, plain and enciphered, each with the records' bytes passed in the add and then
    // asked for at the finish. The expected file does not depend on which of the two ways is used.
    for (const bool enciphered : {false, true})
    for (const bool sourced : {false, true}) {
        SCOPED_TRACE(std::string(enciphered ? "enciphered" : "plain") + (sourced ? ", record source" : ""));
        ContainerBuilder b(enciphered);
        // The table starts 120 bytes after the header's end, so there is a gap between them that
        // both makers must fill alike.
        b.table_at(200);
        const Bytes first = Pattern(600, 1);
        ItemDesc host = Item("A", "a", first);
        host.offset = 8192;
        b.add(host);
        const uint32_t a0 = 8192;
        // Inside the first item on its grid: the same bytes, so the same file.
        ItemDesc inside = Item("C", "c", Bytes(first.begin() + 96, first.begin() + 144));
        // Offset 96 is six blocks into the host and the 48 bytes are three whole blocks, so both
        // regions cut the data into the same blocks.
        inside.offset = a0 + 96;
        b.add(inside);
        // Plain files only: an enciphered region at offset 5 would have its own blocks starting
        // there, and its stored bytes would differ from the host's for the same data.
        if (!enciphered) {
            // Off the grid, and over the header with the header's own bytes.
            ItemDesc off = Item("D", "d", Bytes(first.begin() + 5, first.begin() + 25));
            off.offset = a0 + 5;
            b.add(off);
        }
        // Lies past the host, which ends at 600 (608 when enciphered). Offset 700 is 43 blocks and
        // 12 bytes, so this region's grid is not the host's.
        ItemDesc later = Item("E", "e", Pattern(33, 7));
        later.offset = a0 + 700;
        later.storelen = 20; // stored shorter than its length: the rest of the block is the tail
        b.add(later);
        const Bytes expected = b.bytes();

        MemorySink sink;
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w),
                  VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_set_layout(w, 200, 1), VARNELO_ARCHIVE_OK);
        // The header and the table are taken in their plain form, since the writer enciphers them
        // itself when the container asks for it.
        const Bytes header = b.plain_header();
        ASSERT_EQ(varnelo_writer_set_header(w, header.data()), VARNELO_ARCHIVE_OK);
        const Bytes table = b.plain_table();
        const size_t count = table.size() / 1024;
        TableSource source{&table};
        if (sourced) {
            // Set before the first add; the writer refuses a record source once it has a record.
            ASSERT_EQ(varnelo_writer_source_records(w, &TableSource::Give, &source), VARNELO_ARCHIVE_OK);
        }
        // Outlives the loop that fills it, because the items point into these buffers until the
        // finish has read them.
        std::vector<Bytes> stored;
        for (size_t i = 0; i < count; ++i) {
            const auto at = b.placed(i);
            // Fetches whole blocks when enciphered: a storelen of 20 gives 32 bytes and one of 600
            // gives 608. In a plain file the stored length is used as it is.
            stored.push_back(b.stored(i, enciphered ? (at.storelen + 15) / 16 * 16 : at.storelen));
        }
        for (size_t i = 0; i < count; ++i) {
            const auto at = b.placed(i);
            // The data as a reader delivers it (up to storelen), then the
            // rest of the last block as the tail.
            const size_t held = std::min(at.storelen, at.filelen);
            VarneloWriterItem item{};
            // With a record source in place the item must bring no record bytes of its own, or the
            // add is refused.
            item.record = sourced ? nullptr : table.data() + 1024 * i;
            item.source = VARNELO_SOURCE_MEMORY;
            item.data = stored[i].data();
            item.size = held;
            // A placed record states its offset and both lengths itself. That is what lets it
            // overlap another record or be stored shorter than its length.
            item.placement = VARNELO_PLACE_AT;
            item.offset = at.offset;
            item.storelen = at.storelen;
            item.filelen = at.filelen;
            item.tail = stored[i].data() + held;
            item.taillength = static_cast<uint32_t>(stored[i].size() - held);
            ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK) << i;
        }
        ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK) << varnelo_writer_message(w);
        varnelo_writer_free(w);
        if (sourced) {
            EXPECT_EQ(source.calls, count) << "each record asked for once, as the table is written";
        }
        // Equal sizes have to be settled first: `std::mismatch` walks the second range as far as
        // the first one goes and would run past a shorter `expected`.
        ASSERT_EQ(sink.bytes.size(), expected.size());
        const auto differ = std::mismatch(sink.bytes.begin(), sink.bytes.end(), expected.begin());
        EXPECT_TRUE(differ.first == sink.bytes.end()) << "first difference at " << (differ.first - sink.bytes.begin());
    }
}

// A source delivering from a callback, and raw runs in the gaps.
int32_t CallbackSource(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    // `position` counts from the start of the source, not of the file, so a raw run far into the
    // file still begins at 0. The copy is not checked against the end of the data, so the size
    // given to the writer must not exceed it.
    const Bytes *data = static_cast<const Bytes *>(context);
    // The writer must take a short count and ask again from the new position. The 5555 bytes
    // therefore need at least six calls.
    const size_t n = std::min<size_t>(length, 1000); // in pieces, as a pipe might
    std::memcpy(buffer, data->data() + position, n);
    *count = n;
    return 0;
}

// No layout is set, so the table follows the header at 80 and the items are packed behind it: two
// records end at 2128, the file's 70001 bytes run to 72129 and the callback's 5555 to 77684.
TEST(Writer, CallbackAndFileSourcesAndRawRunsLandWhereSaid) {
    TempDir dir;
    const Bytes from_file = Pattern(70001, 9), from_callback = Pattern(5555, 4), raw = Pattern(100, 0x33);
    WriteFile(dir.file("item.bin"), from_file);
    MemorySink sink;
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, VARNELO_WRITE_PLAIN, &w), VARNELO_ARCHIVE_OK);
    VarneloWriterItem a{};
    a.source = VARNELO_SOURCE_FILE;
    const std::string path = dir.file("item.bin");
    a.path = path.c_str();
    ASSERT_EQ(varnelo_writer_add(w, &a, nullptr), VARNELO_ARCHIVE_OK);
    // `size` was left at 0 in the item: the add finds the length of the file and writes it back
    // into the caller's struct.
    EXPECT_EQ(a.size, from_file.size());
    VarneloWriterItem b{};
    b.source = VARNELO_SOURCE_CALLBACK;
    b.read = &CallbackSource;
    b.context = const_cast<Bytes *>(&from_callback);
    b.size = from_callback.size();
    ASSERT_EQ(varnelo_writer_add(w, &b, nullptr), VARNELO_ARCHIVE_OK);
    // 80 bytes of header, two records of 1024, then both items without padding: 77684.
    const uint64_t end = 80 + 2048 + from_file.size() + from_callback.size();
    // Starts 50 bytes after the last item, so the file grows to 77834 bytes and the 50 bytes
    // between must come out as zeros.
    ASSERT_EQ(varnelo_writer_add_raw(w, end + 50, raw.size(), &CallbackSource, const_cast<Bytes *>(&raw)),
              VARNELO_ARCHIVE_OK);
    // Lies wholly inside the 80-byte header and takes the first 40 of the 100 bytes in `raw`; it
    // adds nothing to the file's length.
    ASSERT_EQ(varnelo_writer_add_raw(w, 0, 40, &CallbackSource, const_cast<Bytes *>(&raw)), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK) << varnelo_writer_message(w);
    varnelo_writer_free(w);
    ASSERT_EQ(sink.bytes.size(), end + 150);
    EXPECT_EQ(std::memcmp(sink.bytes.data(), "IMAGEWTY", 8), 0) << "the header wins over a raw run";
    EXPECT_TRUE(std::equal(from_file.begin(), from_file.end(), sink.bytes.begin() + 2128));
    EXPECT_TRUE(std::equal(from_callback.begin(), from_callback.end(),
                           sink.bytes.begin() + static_cast<ptrdiff_t>(2128 + from_file.size())));
    EXPECT_TRUE(std::all_of(sink.bytes.begin() + static_cast<ptrdiff_t>(end),
                            sink.bytes.begin() + static_cast<ptrdiff_t>(end + 50), [](uint8_t v) { return v == 0; }));
    EXPECT_TRUE(std::equal(raw.begin(), raw.end(), sink.bytes.begin() + static_cast<ptrdiff_t>(end + 50)));
}

// Past a limit: the message names the record and the limit, and the target
// gets nothing.
int32_t Zeros(void *, uint64_t, void *buffer, size_t length, size_t *count) {
    // Ignores the position and fills whatever is asked for, so an item can claim gigabytes without
    // memory behind it.
    std::memset(buffer, 0, length);
    *count = length;
    return 0;
}

// A length too large for a record is refused by the add, while an end past 4 GiB comes from adding
// up the layout and is refused by the finish. The rows cover both.
TEST(Writer, LimitsAreToldBeforeAnythingIsWritten) {
    struct Case {
        const char *name;
        std::vector<uint64_t> sizes;
        uint64_t placed_at; // 0: automatic
        int32_t add_status; // of the last add
        const char *words;  // in the message
    };
    // First row: the header and two records end at 2128, and two items of 2147483648 bytes bring
    // the end to 4294969424. Each length alone fits a record, so both adds succeed. Second row:
    // 4294967280 + 32 is 4294967312. Third row: 4294967296 is one more than the largest length a
    // record holds.
    const Case cases[] = {
        {"data past 4 GiB", {0x80000000u, 0x80000000u}, 0, VARNELO_ARCHIVE_OK,
         "record 1 (\"T\" \"s\"): its data would end at byte 4294969424, past the first 4 GiB"},
        {"placed past 4 GiB", {32}, 0xFFFFFFF0u, VARNELO_ARCHIVE_OK,
         "record 0 (\"T\" \"s\"): its data would end at byte 4294967312"},
        {"length of 4 GiB", {uint64_t{1} << 32}, 0, VARNELO_ARCHIVE_E_LIMIT, "4294967295"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        MemorySink sink;
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, VARNELO_WRITE_ENCIPHERED, &w),
                  VARNELO_ARCHIVE_OK);
        const Bytes main = Tag("T", 8), sub = Tag("s", 16);
        int32_t last = VARNELO_ARCHIVE_OK;
        for (uint64_t size : c.sizes) {
            VarneloWriterItem item{};
            item.maintype = main.data();
            item.subtype = sub.data();
            item.source = VARNELO_SOURCE_CALLBACK;
            item.read = &Zeros;
            item.size = size;
            if (c.placed_at != 0) {
                item.placement = VARNELO_PLACE_AT;
                item.offset = c.placed_at;
                item.storelen = item.filelen = static_cast<uint32_t>(size);
            }
            last = varnelo_writer_add(w, &item, nullptr);
        }
        EXPECT_EQ(last, c.add_status);
        // The finish is tried when the adds were accepted; in the other row the message was
        // already left by the add.
        if (last == VARNELO_ARCHIVE_OK) {
            EXPECT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_E_LIMIT);
        }
        EXPECT_NE(std::string(varnelo_writer_message(w)).find(c.words), std::string::npos)
            << varnelo_writer_message(w);
        EXPECT_EQ(sink.calls, 0u);
        varnelo_writer_free(w);
    }
}

// Zero runs of 64 KiB and more reach the sink as holes; shorter ones as bytes.
TEST(Writer, LongZeroRunsBecomeHoles) {
    const Bytes zeros(1 << 20, 0);
    Bytes short_run = Pattern(8192, 5);
    // The second half of the item is one page of zeros, too short on its own to become a hole.
    std::fill(short_run.begin() + 4096, short_run.begin() + 8192, 0);
    MemorySink sink;
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, VARNELO_WRITE_PLAIN, &w), VARNELO_ARCHIVE_OK);
    // Three records end at 3152, so the first item starts at 4096. Its zero page at 8192 touches
    // the 1 MiB item at 12288, and together they make one run of 1052672 bytes up to 1060864.
    ASSERT_EQ(varnelo_writer_set_layout(w, 80, 4096), VARNELO_ARCHIVE_OK);
    for (const Bytes *data : std::vector<const Bytes *>{&short_run, &zeros, &short_run}) {
        VarneloWriterItem item{};
        item.source = VARNELO_SOURCE_MEMORY;
        item.data = data->data();
        item.size = data->size();
        ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
    }
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
    varnelo_writer_free(w);
    // The sink counts calls, so 1 also means that the run came in a single call. The gap before
    // the first item and the zero page that ends the file are shorter than 64 KiB and came as
    // bytes.
    EXPECT_EQ(sink.holes, 1u) << "one hole: the 1 MiB item (with the short run's zero page beside it)";
    EXPECT_EQ(sink.bytes.size(), 4096 + 8192 + zeros.size() + 8192);
    EXPECT_TRUE(std::equal(short_run.begin(), short_run.end(), sink.bytes.end() - 8192));
}

// Each refused call is followed by more use of the same writer, so the test also shows that a
// refusal leaves the writer usable and adds no record.
TEST(Writer, CallsOutOfOrderAndBadArgumentsAreRefused) {
    MemorySink sink;
    VarneloWriter *w = nullptr;
    EXPECT_EQ(varnelo_writer_create_sink(nullptr, nullptr, 0, &w), VARNELO_ARCHIVE_E_ARGUMENT);
    // Replacing concerns a file under a name, and a sink has none, so the flag is an error here
    // and not ignored.
    EXPECT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, VARNELO_WRITE_REPLACE, &w),
              VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_writer_create(nullptr, 0, &w), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_writer_create("", 0, &w), VARNELO_ARCHIVE_E_ARGUMENT);
    // None of the failed creates has handed out a writer, so there is nothing to free.
    EXPECT_EQ(w, nullptr);
    ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, VARNELO_WRITE_ENCIPHERED, &w), VARNELO_ARCHIVE_OK);
    VarneloWriterItem item{};
    item.source = 9;
    EXPECT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    const uint8_t tail[16] = {};
    item = VarneloWriterItem{};
    item.source = VARNELO_SOURCE_MEMORY;
    item.data = tail;
    item.size = 14;
    item.tail = tail;
    // 14 bytes of data and 3 of tail would make 17, one more than the block.
    item.taillength = 3; // only two bytes are left in the block
    EXPECT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_writer_set_layout(w, 80, 0), VARNELO_ARCHIVE_E_ARGUMENT);
    // A table position of 4 GiB breaks a limit of the format, which has its own status, apart from
    // the malformed alignment of 0 above.
    EXPECT_EQ(varnelo_writer_set_layout(w, uint64_t{1} << 32, 1), VARNELO_ARCHIVE_E_LIMIT);
    VarneloWriteResult result;
    EXPECT_EQ(varnelo_writer_result(w, &result), VARNELO_ARCHIVE_E_STATE);
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_E_STATE);
    // Makes the item valid again, so the refusal that follows comes from the finished state and
    // not from the tail.
    item.taillength = 0;
    EXPECT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_E_STATE);
    EXPECT_EQ(varnelo_writer_publish(w), VARNELO_ARCHIVE_E_STATE);
    // There is no record 0: the two refused adds left nothing behind.
    EXPECT_EQ(varnelo_writer_placed(w, 0, nullptr, nullptr, nullptr), VARNELO_ARCHIVE_E_RANGE);
    varnelo_writer_free(w);
    varnelo_writer_free(nullptr);
    EXPECT_STREQ(varnelo_writer_message(nullptr), "");

    // A record source: set before the first record, records added without
    // bytes of their own; one that refuses stops the finish and is named.
    const Bytes table(1024, 0);
    TableSource source{&table};
    // The sink still holds bytes of the first writer, which does not matter, since no content is
    // checked from here on.
    ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, 0, &w), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(varnelo_writer_source_records(w, nullptr, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(varnelo_writer_source_records(nullptr, &TableSource::Give, &source), VARNELO_ARCHIVE_E_ARGUMENT);
    // An item of zeros throughout is accepted as a record without data. That one record is enough
    // to make the next call come too late.
    item = VarneloWriterItem{};
    ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(varnelo_writer_source_records(w, &TableSource::Give, &source), VARNELO_ARCHIVE_E_STATE);
    varnelo_writer_free(w);
    ASSERT_EQ(varnelo_writer_create_sink(&MemorySink::Take, &sink, 0, &w), VARNELO_ARCHIVE_OK);
    // Any status other than 0 from the callback means stop; the writer turns it into
    // `VARNELO_ARCHIVE_E_STOPPED` at the finish.
    const auto refuse = [](void *, uint32_t, uint8_t *) -> int32_t { return 1; };
    ASSERT_EQ(varnelo_writer_source_records(w, refuse, nullptr), VARNELO_ARCHIVE_OK);
    // With a record source, neither record bytes nor a name may come with the item. The two are
    // tried one at a time, each cleared before the next add, so each refusal has one cause.
    item.record = table.data();
    EXPECT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    item.record = nullptr;
    const uint8_t main[8] = {'M'};
    item.maintype = main;
    EXPECT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_E_ARGUMENT);
    item.maintype = nullptr;
    // The first add to succeed on this writer, so its record is number 0, as the message below
    // says.
    ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_E_STOPPED);
    EXPECT_STREQ(varnelo_writer_message(w), "record 0: the source of its record bytes stopped");
    varnelo_writer_free(w);
}

// ---- Path targets ----

// Writes one 100-byte item to `path`; the source fails at `fail_at` when set.
struct FailingSource {
    // How many bytes of the source can be read. UINT64_MAX stands for no failure, since no request
    // in these tests reaches that far.
    uint64_t fail_at;
    static int32_t Read(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
        const auto *self = static_cast<FailingSource *>(context);
        // A request that would pass `fail_at` is refused whole, with no part of it delivered; one
        // that ends exactly there is still served. With 50000, a request for bytes 0 to 65536
        // fails at once.
        if (position + length > self->fail_at) return 1;
        std::memset(buffer, 0x42, length);
        *count = length;
        return 0;
    }
};

// Returns the first status that is not OK. When the create fails there is no writer to free, and
// `message` is left as it was. Otherwise the message is copied before the free, and the source
// stays on the stack until the writer is gone.
int32_t WriteOne(const std::string &path, uint32_t flags, uint64_t fail_at = UINT64_MAX, std::string *message = nullptr) {
    VarneloWriter *w = nullptr;
    int32_t status = varnelo_writer_create(path.c_str(), flags, &w);
    if (status != VARNELO_ARCHIVE_OK) return status;
    FailingSource source{fail_at};
    VarneloWriterItem item{};
    item.source = VARNELO_SOURCE_CALLBACK;
    item.read = &FailingSource::Read;
    item.context = &source;
    item.size = 100000;
    status = varnelo_writer_add(w, &item, nullptr);
    if (status == VARNELO_ARCHIVE_OK) status = varnelo_writer_finish(w);
    if (message != nullptr) *message = varnelo_writer_message(w);
    varnelo_writer_free(w);
    return status;
}

TEST(WriterPath, NewFileReplaceAndRefusal) {
    TempDir dir;
    const std::string target = dir.file("out.img");
    ASSERT_EQ(WriteOne(target, 0), VARNELO_ARCHIVE_OK);
    // 80 + 1024 + 100000 = 101104: the header, one record and the item right behind it.
    EXPECT_EQ(ReadFile(target).size(), 80 + 1024 + 100000u);
    EXPECT_EQ(WriteOne(target, 0), VARNELO_ARCHIVE_E_EXISTS) << "never replaced unless asked";
    // Three bytes in place of the first result, so the size below proves that the second write
    // took effect.
    WriteFile(target, Bytes{1, 2, 3});
    ASSERT_EQ(WriteOne(target, VARNELO_WRITE_REPLACE), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(ReadFile(target).size(), 80 + 1024 + 100000u);
    EXPECT_TRUE(Others(dir.path(), {"out.img"}).empty());
    std::filesystem::create_directory(dir.file("folder"));
    // Even with permission to replace, a directory under the name is refused.
    EXPECT_EQ(WriteOne(dir.file("folder"), VARNELO_WRITE_REPLACE), VARNELO_ARCHIVE_E_NOT_REGULAR);
    // The parent folder does not exist; the writer reports a write error and does not create it.
    EXPECT_EQ(WriteOne(dir.file("missing/out.img"), 0), VARNELO_ARCHIVE_E_WRITE);
}

// A failure half-way leaves the target as it was and no temporary file.
TEST(WriterPath, FailureLeavesNothingBehind) {
    TempDir dir;
    const std::string target = dir.file("out.img");
    std::string message;
    // The source gives out after 50000 of its 100000 bytes, so the finish fails after the writer
    // has been created on its target.
    EXPECT_EQ(WriteOne(target, 0, 50000, &message), VARNELO_ARCHIVE_E_STOPPED);
    EXPECT_NE(message.find("record 0"), std::string::npos) << message;
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_TRUE(Others(dir.path(), {}).empty());
    WriteFile(target, Bytes{7, 7, 7});
    // The same failure over an existing file: permission to replace does not touch the old bytes
    // unless the new file is complete.
    EXPECT_EQ(WriteOne(target, VARNELO_WRITE_REPLACE, 50000), VARNELO_ARCHIVE_E_STOPPED);
    EXPECT_EQ(ReadFile(target), (Bytes{7, 7, 7}));
    EXPECT_TRUE(Others(dir.path(), {"out.img"}).empty());
}

// Deferred publishing: the target keeps its old bytes until publish, and a
// writer freed without publishing removes its temporary file.
TEST(WriterPath, DeferredPublish) {
    TempDir dir;
    const std::string target = dir.file("out.img");
    WriteFile(target, Bytes{9});
    // The pass without a publish has to come first: both passes expect the single old byte before
    // the publish, and the second one replaces it.
    for (const bool publish : {false, true}) {
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create(target.c_str(), VARNELO_WRITE_REPLACE | VARNELO_WRITE_DEFER_PUBLISH, &w),
                  VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(ReadFile(target), Bytes{9});
        // The temporary file lies in the target's own folder, complete but not yet under the
        // target's name.
        EXPECT_EQ(Others(dir.path(), {"out.img"}).size(), 1u) << "the finished temporary file";
        if (publish) {
            EXPECT_EQ(varnelo_writer_publish(w), VARNELO_ARCHIVE_OK);
        }
        varnelo_writer_free(w);
        EXPECT_TRUE(Others(dir.path(), {"out.img"}).empty());
        // No item was added, so the published container is the 80-byte header alone; without a
        // publish the old byte is still there.
        EXPECT_EQ(ReadFile(target).size(), publish ? 80u : 1u);
    }
}

// The listener hears of the temporary file just before it is made (so that
// no moment passes with a file it does not know of) and once it is gone,
// whether the finish succeeds, fails or is published later.
TEST(WriterPath, TheListenerHearsOfTheTemporaryFile) {
    TempDir dir;
    struct Heard {
        std::vector<std::string> calls; // "" for the null call
        bool existed = false;           // a file was there already when its path was told
        static void Listen(void *context, const char *temp) {
            auto *self = static_cast<Heard *>(context);
            self->calls.push_back(temp == nullptr ? "" : temp);
            // Looks at the disk while the call is running, which is what shows that the path is
            // told before the file is made.
            if (temp != nullptr) self->existed = std::filesystem::exists(std::filesystem::u8path(temp));
        }
    };
    for (const uint32_t flags : {0u, unsigned{VARNELO_WRITE_DEFER_PUBLISH}}) {
        for (const bool fail : {false, true}) {
            SCOPED_TRACE(std::to_string(flags) + (fail ? " failing" : ""));
            // The four runs share a folder and none may replace a file, so each needs a name of
            // its own.
            const std::string target = dir.file("heard-" + std::to_string(flags) + (fail ? "-f" : "") + ".img");
            Heard heard;
            VarneloWriter *w = nullptr;
            ASSERT_EQ(varnelo_writer_create(target.c_str(), flags, &w), VARNELO_ARCHIVE_OK);
            ASSERT_EQ(varnelo_writer_watch_temp(w, &Heard::Listen, &heard), VARNELO_ARCHIVE_OK);
            FailingSource source{fail ? 10u : UINT64_MAX};
            VarneloWriterItem item{};
            item.source = VARNELO_SOURCE_CALLBACK;
            item.read = &FailingSource::Read;
            item.context = &source;
            item.size = 1000;
            ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(varnelo_writer_finish(w), fail ? VARNELO_ARCHIVE_E_STOPPED : VARNELO_ARCHIVE_OK);
            ASSERT_GE(heard.calls.size(), 1u);
            EXPECT_FALSE(heard.existed);
            EXPECT_NE(heard.calls[0].find(".tmp"), std::string::npos) << heard.calls[0];
            // A temporary file outlives the finish in one case: it succeeded and the publish was
            // deferred. In the other three the second, null call has already come by the time the
            // finish returns.
            const bool pending = !fail && flags != 0;
            EXPECT_EQ(heard.calls.size(), pending ? 1u : 2u);
            if (pending) {
                EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(heard.calls[0])));
                EXPECT_EQ(varnelo_writer_publish(w), VARNELO_ARCHIVE_OK);
            }
            EXPECT_EQ(heard.calls.size(), 2u);
            if (heard.calls.size() == 2) {
                EXPECT_EQ(heard.calls[1], "");
            }
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::u8path(heard.calls[0])));
            // The listener can't be changed once the writer is done, and the free that follows
            // must not call it again.
            EXPECT_EQ(varnelo_writer_watch_temp(w, nullptr, nullptr), VARNELO_ARCHIVE_E_STATE);
            varnelo_writer_free(w);
            EXPECT_EQ(heard.calls.size(), 2u) << "nothing more after the end";
        }
    }
}

#ifndef _WIN32
// Modes: a new file gets 0666 less the umask; a replaced file's permission
// bits come along when the caller owns it, but never set-id or sticky bits;
// a link is replaced, not followed.
TEST(WriterPath, ModesAndLinks) {
    TempDir dir;
    // The umask belongs to the whole process, so the old one is kept to be put back after the
    // rows. With 022, a new file's 0666 becomes 0644.
    const mode_t old_mask = ::umask(022);
    struct Row {
        const char *name;
        int old_mode; // -1: no old file
        mode_t want;
    };
    const Row rows[] = {
        {"new", -1, 0644},
        {"replaced 0600", 0600, 0600},
        {"replaced 6755", 06755, 0755},
        {"replaced 1777", 01777, 0777},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string target = dir.file(std::string("m-") + std::to_string(row.old_mode));
        if (row.old_mode >= 0) {
            WriteFile(target, Bytes{1});
            // `chmod` is not subject to the umask, so the old file really has the row's bits,
            // set-id and sticky included.
            ASSERT_EQ(::chmod(target.c_str(), static_cast<mode_t>(row.old_mode)), 0);
        }
        ASSERT_EQ(WriteOne(target, VARNELO_WRITE_REPLACE), VARNELO_ARCHIVE_OK);
        struct stat st;
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        // The mask 07777 drops the file type but keeps the set-id and sticky bits, so one carried
        // over would show. The last row wants 0777, not 0755: the umask does not cut the bits
        // taken from an old file.
        EXPECT_EQ(st.st_mode & 07777, row.want);
    }
    ::umask(old_mask);

    const std::string victim = dir.file("victim"), link = dir.file("link");
    WriteFile(victim, Bytes{5, 5});
    ASSERT_EQ(::symlink(victim.c_str(), link.c_str()), 0);
    // The link itself counts as a file under that name, so without the replace flag the write is
    // refused.
    EXPECT_EQ(WriteOne(link, 0), VARNELO_ARCHIVE_E_EXISTS);
    ASSERT_EQ(WriteOne(link, VARNELO_WRITE_REPLACE), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(ReadFile(victim), (Bytes{5, 5})) << "the link's target is untouched";
    struct stat st;
    // `lstat` looks at the name itself. `stat` would follow a link that was still there and report
    // a regular file in either case.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A 1 MiB run of zeros takes (almost) no room in the file.
TEST(WriterPath, ZeroRunsAreHolesInTheFile) {
    TempDir dir;
    const std::string target = dir.file("sparse.img");
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create(target.c_str(), 0, &w), VARNELO_ARCHIVE_OK);
    VarneloWriterItem item{};
    item.source = VARNELO_SOURCE_CALLBACK;
    item.read = &Zeros;
    // 8 MiB of zeros, starting at 1104 behind the header and the single record.
    item.size = 8u << 20;
    ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
    varnelo_writer_free(w);
    struct stat st;
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), 80 + 1024 + (8u << 20));
    // `st_blocks` counts units of 512 bytes. The length must be the full 8389712 bytes while the
    // room taken stays under 1 MiB, which leaves space for the header, the table and what the file
    // system rounds up.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{1} << 20) << "holes, where the file system has them";
}
#endif

} // namespace
