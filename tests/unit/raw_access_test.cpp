// The archive library's raw container access (varnelo_raw_*, varnelo_stored_*)
// against its own reads of an open archive: the item table, item data at
// every kind of position and the tail block of a record the file cuts short,
// plain and enciphered; sources that fail or end early; files that are no
// regular file. And the text calls the tools' tag texts use.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"
#include "support/builder.h"

namespace {

using varnelo::testing::ContainerBuilder;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 37 + i * 13 + (i >> 5));
    return b;
}

// A source over bytes in memory that can fail, or end early, from a position on.
struct Source {
    const Bytes *bytes;
    uint64_t fail_from = UINT64_MAX;  // a read that reaches here fails
    uint64_t end_at = UINT64_MAX;     // the bytes end here
    int calls = 0;
};

int32_t ReadSource(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *s = static_cast<Source *>(context);
    ++s->calls;
    *count = 0;
    if (position + length > s->fail_from) return 1;
    const uint64_t end = std::min<uint64_t>(s->bytes->size(), s->end_at);
    if (position >= end) return 0;
    *count = static_cast<size_t>(std::min<uint64_t>(length, end - position));
    std::memcpy(buffer, s->bytes->data() + position, *count);
    return 0;
}

struct Opened {
    VarneloArchive *archive = nullptr;
    VarneloStored *stored = nullptr;
    ~Opened() {
        varnelo_stored_close(stored);
        varnelo_archive_close(archive);
    }
};

// Every record's bytes, and every record's data read at odd and block
// positions in pieces of odd and block lengths, as the open archive gives
// them; the tails of a cut-short record.
TEST(RawAccess, StoredBytesReadAsTheArchiveReadsThem) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        ContainerBuilder b(enciphered);
        b.add({"COMMON", "one", Pattern(1000, 1)});
        b.add({"COMMON", "two", Pattern(37, 2)});
        b.add({"LAST", "cut", Pattern(500, 3)});
        Bytes file = b.bytes();
        file.resize(b.placed(2).offset + 201); // LAST holds 201 bytes (enciphered: 192 whole)
        Source source{&file};
        Opened o;
        ASSERT_EQ(varnelo_archive_open_memory(file.data(), file.size(), &o.archive, nullptr), VARNELO_ARCHIVE_OK);
        VarneloArchiveInfo info;
        ASSERT_EQ(varnelo_archive_info(o.archive, &info), VARNELO_ARCHIVE_OK);
        ASSERT_EQ(varnelo_stored_open(&ReadSource, &source, enciphered, info.itemoffset, &o.stored), VARNELO_ARCHIVE_OK);

        for (uint32_t i = 0; i < info.itemcount; ++i) {
            SCOPED_TRACE("record " + std::to_string(i));
            uint8_t want[1024], got[1024];
            ASSERT_EQ(varnelo_archive_record_bytes(o.archive, i, want), VARNELO_ARCHIVE_OK);
            ASSERT_EQ(varnelo_stored_record(o.stored, i, got), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(std::memcmp(want, got, sizeof want), 0);

            VarneloRecord rec;
            ASSERT_EQ(varnelo_archive_record(o.archive, i, &rec), VARNELO_ARCHIVE_OK);
            Bytes whole(rec.held);
            size_t n = 0;
            ASSERT_EQ(varnelo_archive_read(o.archive, i, 0, whole.data(), whole.size(), &n), VARNELO_ARCHIVE_OK);
            for (const uint64_t from : {uint64_t{0}, uint64_t{5}, uint64_t{16}, uint64_t{31}}) {
                for (const size_t piece : {size_t{3}, size_t{16}, size_t{100}}) {
                    Bytes back;
                    for (uint64_t at = from; at < rec.held;) {
                        uint8_t buf[128];
                        size_t count = 0;
                        ASSERT_EQ(varnelo_stored_read(o.stored, rec.offset, at, buf, piece, &count), VARNELO_ARCHIVE_OK);
                        ASSERT_GT(count, 0u) << "at " << at;
                        count = static_cast<size_t>(std::min<uint64_t>(count, rec.held - at));
                        back.insert(back.end(), buf, buf + count);
                        at += count;
                    }
                    EXPECT_EQ(back, Bytes(whole.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from, rec.held)),
                                          whole.end()))
                        << "from " << from << " in pieces of " << piece;
                }
            }

            uint8_t tail[16] = {};
            uint32_t taillength = 99;
            ASSERT_EQ(varnelo_stored_tail(o.stored, rec.offset, rec.held, tail, &taillength), VARNELO_ARCHIVE_OK);
            if (!enciphered || rec.held % 16 == 0) {
                EXPECT_EQ(taillength, 0u);
            } else {
                EXPECT_EQ(taillength, 16u - rec.held % 16);
            }
        }
        // The record the file cuts short, enciphered: a tail in its last
        // whole block is the rest of its data there; one in the block the
        // file cuts is not to be had.
        if (enciphered) {
            VarneloRecord rec;
            ASSERT_EQ(varnelo_archive_record(o.archive, 2, &rec), VARNELO_ARCHIVE_OK);
            ASSERT_EQ(rec.held, 192u);
            const Bytes data = Pattern(500, 3);
            uint8_t tail[16];
            uint32_t taillength = 0;
            ASSERT_EQ(varnelo_stored_tail(o.stored, rec.offset, 186, tail, &taillength), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(Bytes(tail, tail + taillength), Bytes(data.begin() + 186, data.begin() + 192));
            EXPECT_EQ(varnelo_stored_tail(o.stored, rec.offset, 200, tail, &taillength), VARNELO_ARCHIVE_E_READ);
            EXPECT_EQ(taillength, 0u);
            uint8_t block[16];
            size_t count = 9;
            ASSERT_EQ(varnelo_stored_read(o.stored, rec.offset, 192, block, 16, &count), VARNELO_ARCHIVE_OK);
            EXPECT_EQ(count, 0u);
            EXPECT_EQ(varnelo_stored_read(o.stored, rec.offset, 193, block, 15, &count), VARNELO_ARCHIVE_E_READ);
        }
        // Past the stored bytes: whole-block reads deliver nothing, a read
        // inside a block that is not there fails.
        size_t count = 7;
        uint8_t buf[32];
        EXPECT_EQ(varnelo_stored_read(o.stored, file.size() + 64, 0, buf, sizeof buf, &count), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(count, 0u);
        if (enciphered) {
            EXPECT_EQ(varnelo_stored_read(o.stored, file.size() + 64, 3, buf, sizeof buf, &count), VARNELO_ARCHIVE_E_READ);
            uint32_t taillength = 0;
            EXPECT_EQ(varnelo_stored_tail(o.stored, file.size(), 5, buf, &taillength), VARNELO_ARCHIVE_E_READ);
        }
    }
}

// One read per record of the table, and a failing or short source is told
// as READ, on either form.
TEST(RawAccess, RecordsReadOnceAndFailuresTold) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        ContainerBuilder b(enciphered);
        b.add({"COMMON", "one", Pattern(64, 1)});
        b.add({"COMMON", "two", Pattern(64, 2)});
        const Bytes file = b.bytes();
        const uint64_t table = 80; // where the builder puts it
        Source source{&file};
        VarneloStored *stored = nullptr;
        ASSERT_EQ(varnelo_stored_open(&ReadSource, &source, enciphered, table, &stored), VARNELO_ARCHIVE_OK);
        uint8_t record[1024];
        ASSERT_EQ(varnelo_stored_record(stored, 1, record), VARNELO_ARCHIVE_OK);
        EXPECT_EQ(source.calls, 1);
        EXPECT_EQ(std::memcmp(record + 8, "COMMON", 6), 0);
        source.end_at = table + 1024 + 1000;
        EXPECT_EQ(varnelo_stored_record(stored, 1, record), VARNELO_ARCHIVE_E_READ);
        source.end_at = UINT64_MAX;
        source.fail_from = table + 1024 + 1;
        EXPECT_EQ(varnelo_stored_record(stored, 1, record), VARNELO_ARCHIVE_E_READ);
        EXPECT_EQ(varnelo_stored_record(stored, 0, record), VARNELO_ARCHIVE_OK);
        size_t count = 0;
        EXPECT_EQ(varnelo_stored_read(stored, table + 1024, 0, record, 16, &count), VARNELO_ARCHIVE_E_READ);
        EXPECT_EQ(varnelo_stored_read(stored, 0, 0, nullptr, 16, &count), VARNELO_ARCHIVE_E_ARGUMENT);
        EXPECT_EQ(varnelo_stored_read(stored, UINT64_MAX - 4, 8, record, 16, &count), VARNELO_ARCHIVE_E_RANGE);
        EXPECT_EQ(varnelo_stored_record(nullptr, 0, record), VARNELO_ARCHIVE_E_ARGUMENT);
        varnelo_stored_close(stored);
    }
    VarneloStored *stored = reinterpret_cast<VarneloStored *>(1);
    EXPECT_EQ(varnelo_stored_open(nullptr, nullptr, 0, 80, &stored), VARNELO_ARCHIVE_E_ARGUMENT);
    EXPECT_EQ(stored, nullptr);
}

// A file read whole through the raw calls; a folder, a missing file and a
// null path refused with their statuses and the system's code.
TEST(RawAccess, FilesOpenedForPositionedReads) {
    const std::string path = ::testing::TempDir() + "raw_access_test.bin";
    const Bytes bytes = Pattern(5000, 9);
    FILE *f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
    std::fclose(f);

    VarneloRawFile *file = nullptr;
    uint64_t size = 0;
    int32_t syserror = -1;
    ASSERT_EQ(varnelo_raw_open(path.c_str(), &file, &size, &syserror), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(syserror, 0);
    EXPECT_EQ(size, bytes.size());
    Bytes back(6000);
    size_t got = 0;
    ASSERT_EQ(varnelo_raw_read(file, 1000, back.data(), back.size(), &got, &syserror), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(got, 4000u);
    EXPECT_EQ(Bytes(back.begin(), back.begin() + 4000), Bytes(bytes.begin() + 1000, bytes.end()));
    ASSERT_EQ(varnelo_raw_read(file, 9000, back.data(), back.size(), &got, &syserror), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(got, 0u);
    varnelo_raw_close(file);
    std::remove(path.c_str());

    EXPECT_EQ(varnelo_raw_open(::testing::TempDir().c_str(), &file, &size, &syserror), VARNELO_ARCHIVE_E_NOT_REGULAR);
    EXPECT_EQ(file, nullptr);
    EXPECT_EQ(varnelo_raw_open(path.c_str(), &file, &size, &syserror), VARNELO_ARCHIVE_E_CANNOT_OPEN);
    EXPECT_NE(syserror, 0);
    char text[256] = "unset";
    varnelo_system_message(syserror, text, sizeof text);
    EXPECT_STRNE(text, "unset");
    EXPECT_GT(std::strlen(text), 0u);
    EXPECT_EQ(varnelo_raw_open(nullptr, &file, &size, &syserror), VARNELO_ARCHIVE_E_ARGUMENT);
    varnelo_raw_close(nullptr);
}

TEST(RawAccess, TextOfNames) {
    struct Row {
        const char *bytes;
        size_t length;
        uint32_t cp;
    } rows[] = {
        {"A", 1, 'A'},
        {"\xC3\xA9", 2, 0xE9},
        {"\xE2\x82\xAC", 3, 0x20AC},
        {"\xF0\x9F\x98\x80", 4, 0x1F600},
        {"\xC3", 0, 0},             // cut short
        {"\xC0\x80", 0, 0},         // overlong
        {"\xED\xA0\x80", 0, 0},     // a surrogate
        {"\xF4\x90\x80\x80", 0, 0}, // above U+10FFFF
    };
    for (const Row &r : rows) {
        uint32_t cp = 0;
        EXPECT_EQ(varnelo_text_decode(reinterpret_cast<const uint8_t *>(r.bytes), std::strlen(r.bytes), &cp), r.length)
            << r.bytes;
        if (r.length > 0) {
            EXPECT_EQ(cp, r.cp);
        }
    }
    uint32_t cp = 0;
    EXPECT_EQ(varnelo_text_decode(reinterpret_cast<const uint8_t *>("A"), 0, &cp), 0u);
    for (const uint32_t plain : {0x20u, 0x41u, 0xE9u, 0x20ACu, 0x1F600u}) EXPECT_NE(varnelo_text_displays_plainly(plain), 0) << plain;
    for (const uint32_t hidden : {0x0u, 0x1Fu, 0x7Fu, 0x9Fu, 0x200Bu, 0x202Eu, 0x2066u, 0x2028u, 0xFEFFu, 0xFDD0u, 0x1FFFEu})
        EXPECT_EQ(varnelo_text_displays_plainly(hidden), 0) << hidden;
}

} // namespace
