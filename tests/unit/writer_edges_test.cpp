// The writer at its edges: a zero run exactly as long as the shortest hole,
// data and the item table ending exactly at the 4 GiB limit and one byte
// past it, and a deferred publish whose name is taken before it comes.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/builder.h"
#include "varnelo_archive.h"

namespace {

using varnelo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;

// A sink that keeps the holes it was given (position and length) and the
// bytes of everything else, by position, without holding the holes' zeros.
struct HoleSink {
    struct Piece {
        uint64_t at;
        Bytes bytes;
    };
    struct Hole {
        uint64_t at, length;
    };
    std::vector<Piece> pieces;
    std::vector<Hole> holes;
    uint64_t end = 0;
    bool out_of_order = false;

    static int32_t Take(void *context, uint64_t position, const void *data, size_t length) {
        auto *self = static_cast<HoleSink *>(context);
        if (position != self->end) self->out_of_order = true;
        if (data == nullptr) {
            // A hole given in several calls is one run of zeros.
            if (!self->holes.empty() && self->holes.back().at + self->holes.back().length == position)
                self->holes.back().length += length;
            else
                self->holes.push_back({position, length});
        } else {
            const auto *p = static_cast<const uint8_t *>(data);
            self->pieces.push_back({position, Bytes(p, p + length)});
        }
        self->end = position + length;
        return 0;
    }
    // The byte at `at` (0 inside a hole or past the end).
    uint8_t At(uint64_t at) const {
        for (const Piece &p : pieces)
            if (at >= p.at && at < p.at + p.bytes.size()) return p.bytes[static_cast<size_t>(at - p.at)];
        return 0;
    }
};

// Bytes with no zero byte in them, so no page of them is taken for a run of
// zeros.
Bytes NonZero(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(1 + (seed + i * 13) % 255);
    return b;
}

Bytes Tag(const std::string &s, size_t width) {
    Bytes t(s.begin(), s.end());
    t.resize(width, 0);
    return t;
}

// An item to be laid at 4096 (alignment 4096): a page of other bytes,
// `zero_pages` pages of zeros, a page of other bytes.
Bytes ZeroRunItem(size_t zero_pages) {
    Bytes data = NonZero(4096, 1);
    data.resize(4096 + zero_pages * 4096, 0);
    const Bytes last = NonZero(4096, 2);
    data.insert(data.end(), last.begin(), last.end());
    return data;
}

int32_t AddMemory(VarneloWriter *w, const Bytes &data) {
    VarneloWriterItem item{};
    item.source = VARNELO_SOURCE_MEMORY;
    item.data = data.data();
    item.size = data.size();
    return varnelo_writer_add(w, &item, nullptr);
}

// A run of zeros becomes a hole from 64 KiB (16 pages) on, as one hole; one
// page shorter it is written as bytes.
TEST(WriterEdges, ZeroRunOfExactly64KiBIsOneHole) {
    struct Row {
        size_t zero_pages;
        size_t holes;
    } rows[] = {{15, 0}, {16, 1}, {17, 1}};
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.zero_pages) + " pages of zeros");
        const Bytes data = ZeroRunItem(row.zero_pages);
        HoleSink sink;
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&HoleSink::Take, &sink, VARNELO_WRITE_PLAIN, &w), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_set_layout(w, 80, 4096), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(AddMemory(w, data), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
        varnelo_writer_free(w);
        EXPECT_FALSE(sink.out_of_order);
        EXPECT_EQ(sink.end, 4096 + data.size());
        ASSERT_EQ(sink.holes.size(), row.holes);
        if (row.holes == 1) {
            EXPECT_EQ(sink.holes[0].at, 8192u);
            EXPECT_EQ(sink.holes[0].length, row.zero_pages * 4096);
        }
        for (const uint64_t at : {uint64_t{4096}, uint64_t{8191}, 4096 + data.size() - 4096, 4096 + data.size() - 1})
            EXPECT_EQ(sink.At(at), data[static_cast<size_t>(at - 4096)]) << "byte " << at;
    }
}

#ifndef _WIN32
// The same in a file: the 64 KiB run is a hole that SEEK_HOLE finds, where
// the file system keeps holes of that size.
TEST(WriterEdges, ZeroRunOfExactly64KiBIsAHoleInTheFile) {
    TempDir dir;
    // Does this file system report a 64 KiB hole at all?
    const std::string probe = dir.file("probe");
    {
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const Bytes page = NonZero(4096, 3);
        ASSERT_EQ(::write(fd, page.data(), page.size()), 4096);
        ASSERT_EQ(::pwrite(fd, page.data(), page.size(), 4096 + 65536), 4096);
        ::close(fd);
        const int rd = ::open(probe.c_str(), O_RDONLY);
        ASSERT_GE(rd, 0);
        const off_t hole = ::lseek(rd, 0, SEEK_HOLE);
        ::close(rd);
        if (hole != 4096) GTEST_SKIP() << "the file system under " << dir.path() << " reports no 64 KiB hole";
    }
    for (const size_t zero_pages : {size_t{15}, size_t{16}}) {
        SCOPED_TRACE(std::to_string(zero_pages) + " pages of zeros");
        const std::string target = dir.file("run-" + std::to_string(zero_pages) + ".img");
        const Bytes data = ZeroRunItem(zero_pages);
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create(target.c_str(), 0, &w), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_set_layout(w, 80, 4096), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(AddMemory(w, data), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
        varnelo_writer_free(w);
        const int fd = ::open(target.c_str(), O_RDONLY);
        ASSERT_GE(fd, 0);
        const off_t size = ::lseek(fd, 0, SEEK_END);
        const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
        const off_t data_after = ::lseek(fd, 8192, SEEK_DATA);
        ::close(fd);
        EXPECT_EQ(static_cast<uint64_t>(size), 4096 + data.size());
        if (zero_pages == 16) {
            EXPECT_EQ(hole, 8192) << "the run is a hole";
            EXPECT_EQ(data_after, 8192 + 65536) << "and the data comes back after it";
        } else {
            EXPECT_EQ(hole, size) << "no hole before the end";
        }
    }
}
#endif

int32_t Zeros(void *, uint64_t, void *buffer, size_t length, size_t *count) {
    std::memset(buffer, 0, length);
    *count = length;
    return 0;
}

int32_t Ones(void *, uint64_t, void *buffer, size_t length, size_t *count) {
    std::memset(buffer, 0xA7, length);
    *count = length;
    return 0;
}

// Item data and the item table may end exactly at 4 GiB; one byte further
// is refused before anything is written. The records lie high with a hole
// before them, so nothing near 4 GiB of real bytes is made.
TEST(WriterEdges, FourGiBIsTheLastByteAndNotOneMore) {
    struct Row {
        const char *name;
        bool enciphered;
        uint64_t table_at; // 0: after the header
        uint64_t offset;   // of the one record, placed
        uint64_t size;     // its bytes
        int32_t status;    // of the finish
        uint64_t end;      // the file's length when written
    } rows[] = {
        {"plain data to the last byte", false, 0, kFourGiB - 16, 16, VARNELO_ARCHIVE_OK, kFourGiB},
        {"plain data one byte past", false, 0, kFourGiB - 16, 17, VARNELO_ARCHIVE_E_LIMIT, 0},
        {"one byte at the last offset", false, 0, kFourGiB - 1, 1, VARNELO_ARCHIVE_OK, kFourGiB},
        {"two bytes at the last offset", false, 0, kFourGiB - 1, 2, VARNELO_ARCHIVE_E_LIMIT, 0},
        {"enciphered block to the last byte", true, 0, kFourGiB - 16, 16, VARNELO_ARCHIVE_OK, kFourGiB},
        {"enciphered, 15 bytes in the last block", true, 0, kFourGiB - 16, 15, VARNELO_ARCHIVE_OK, kFourGiB},
        {"enciphered, a block past", true, 0, kFourGiB - 16, 17, VARNELO_ARCHIVE_E_LIMIT, 0},
        {"table to the last byte", false, kFourGiB - 1024, 4096, 16, VARNELO_ARCHIVE_OK, kFourGiB},
        {"table one byte past", false, kFourGiB - 1023, 4096, 16, VARNELO_ARCHIVE_E_LIMIT, 0},
    };
    const Bytes main = Tag("EDGE", 8), sub = Tag("last", 16);
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HoleSink sink;
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&HoleSink::Take, &sink,
                                             row.enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN, &w),
                  VARNELO_ARCHIVE_OK);
        if (row.table_at != 0) {
            ASSERT_EQ(varnelo_writer_set_layout(w, row.table_at, 16), VARNELO_ARCHIVE_OK);
        }
        VarneloWriterItem item{};
        item.maintype = main.data();
        item.subtype = sub.data();
        item.source = VARNELO_SOURCE_CALLBACK;
        item.read = &Ones;
        item.size = row.size;
        item.placement = VARNELO_PLACE_AT;
        item.offset = row.offset;
        item.storelen = item.filelen = static_cast<uint32_t>(row.size);
        ASSERT_EQ(varnelo_writer_add(w, &item, nullptr), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(varnelo_writer_finish(w), row.status) << varnelo_writer_message(w);
        if (row.status == VARNELO_ARCHIVE_OK) {
            EXPECT_EQ(sink.end, row.end);
            EXPECT_FALSE(sink.out_of_order);
            VarneloWriteResult result{};
            ASSERT_EQ(varnelo_writer_result(w, &result), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(result.filesize, row.end);
            if (!row.enciphered) {
                EXPECT_EQ(sink.At(row.offset), 0xA7);
                EXPECT_EQ(sink.At(row.offset + row.size - 1), 0xA7);
            }
        } else {
            EXPECT_NE(std::string(varnelo_writer_message(w)).find("4 GiB (4294967296 bytes)"), std::string::npos)
                << varnelo_writer_message(w);
            EXPECT_TRUE(sink.pieces.empty() && sink.holes.empty()) << "nothing written";
        }
        varnelo_writer_free(w);
    }
    // A length of 4294967295 bytes is one a record can hold; 4294967296 is not.
    for (const uint64_t size : {kFourGiB - 1, kFourGiB}) {
        HoleSink sink;
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&HoleSink::Take, &sink, VARNELO_WRITE_PLAIN, &w), VARNELO_ARCHIVE_OK);
        VarneloWriterItem item{};
        item.source = VARNELO_SOURCE_CALLBACK;
        item.read = &Zeros;
        item.size = size;
        EXPECT_EQ(varnelo_writer_add(w, &item, nullptr), size < kFourGiB ? VARNELO_ARCHIVE_OK : VARNELO_ARCHIVE_E_LIMIT)
            << size;
        varnelo_writer_free(w);
    }
}

Bytes ReadFile(const std::string &path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string &path, const Bytes &bytes) {
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A deferred publish without REPLACE, whose name another writer took after
// the finish: EXISTS, that file as it was, and no temporary file left.
TEST(WriterEdges, DeferredPublishFindsTheNameTaken) {
    TempDir dir;
    const std::string target = dir.file("out.img");
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create(target.c_str(), VARNELO_WRITE_DEFER_PUBLISH, &w), VARNELO_ARCHIVE_OK);
    const Bytes data = NonZero(5000, 4);
    ASSERT_EQ(AddMemory(w, data), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_writer_finish(w), VARNELO_ARCHIVE_OK);
    EXPECT_FALSE(std::filesystem::exists(target)) << "nothing under the name before the publish";
    const Bytes theirs = {'t', 'h', 'e', 'i', 'r', 's'};
    WriteFile(target, theirs);
    EXPECT_EQ(varnelo_writer_publish(w), VARNELO_ARCHIVE_E_EXISTS);
    EXPECT_EQ(std::string(varnelo_writer_message(w)), "'" + target + "' exists (it is replaced only when asked)");
    EXPECT_EQ(varnelo_writer_publish(w), VARNELO_ARCHIVE_E_STATE) << "a failed publish is not tried again";
    varnelo_writer_free(w);
    EXPECT_EQ(ReadFile(target), theirs);
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(dir.path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"out.img"}) << "the temporary file is gone";
}

} // namespace
