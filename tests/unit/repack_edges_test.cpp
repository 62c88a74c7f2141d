// Describing a container whose records nest (one record's bytes inside
// another's): the gaps and the side file cover exactly what no record
// does, and the container comes back whole from them. XXH64 on inputs of a
// block and more, against published values.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "repack/repack.h"
#include "support/builder.h"
#include "support/memory_sink.h"

namespace {

using varnelo::testing::Collect;
namespace repack = varnelo::repack;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 29 + i * 11 + (i >> 7));
    return b;
}

// Three records, 4096 apart: OUTER (3000 bytes at 4096), INNER (1000 bytes
// at 4596, wholly inside OUTER, none of its own) and LAST (100 bytes at
// 8192, the file's end). The bytes no record covers are marked.
TEST(RepackNested, GapsAndSideFileOfARecordInsideAnother) {
    struct Row {
        bool enciphered;
        std::vector<repack::Gap> gaps; // offset, length, at
        uint64_t sidesize;
        uint64_t filesize;
    } rows[] = {
        // Plain: after the table (3 records end at 3152) to OUTER; after
        // OUTER (7096) to LAST.
        {false, {{3152, 944, 0}, {7096, 1096, 944}}, 2040, 8292},
        // Enciphered: the records' whole blocks; OUTER's end at 7104, LAST
        // takes 112 bytes.
        {true, {{3152, 944, 0}, {7104, 1088, 944}}, 2032, 8304},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.enciphered ? "enciphered" : "plain");
        ContainerBuilder b(row.enciphered);
        b.align_items(4096);
        b.add({"OUTER", "o", Pattern(3000, 1)});
        ItemDesc inner{"INNER", "i", {}};
        inner.offset = 4096 + 500;
        inner.store = false;
        inner.storelen = inner.filelen = 1000;
        b.add(inner);
        b.add({"LAST", "l", Pattern(100, 3)});
        ASSERT_EQ(b.placed(0).offset, 4096u);
        ASSERT_EQ(b.placed(2).offset, 8192u);
        Bytes file = b.bytes();
        ASSERT_EQ(file.size(), row.filesize);
        for (const repack::Gap &g : row.gaps)
            for (uint64_t k = 0; k < g.length; ++k) file[g.offset + k] = static_cast<uint8_t>(0xC0 + k % 31);

        VarneloArchive *archive = nullptr;
        ASSERT_EQ(varnelo_archive_open_memory(file.data(), file.size(), &archive, nullptr), VARNELO_ARCHIVE_OK);
        auto raw = repack::RawMemory(file.data(), file.size());
        repack::Manifest m;
        std::string why;
        ASSERT_TRUE(repack::Describe(archive, *raw, &m, &why)) << why;
        EXPECT_EQ(m.filesize, row.filesize);
        EXPECT_EQ(m.records[1].size, 1000u) << "the inner record holds its bytes";
        ASSERT_EQ(m.gaps.size(), row.gaps.size());
        for (size_t i = 0; i < row.gaps.size(); ++i) {
            EXPECT_EQ(m.gaps[i].offset, row.gaps[i].offset) << "gap " << i;
            EXPECT_EQ(m.gaps[i].length, row.gaps[i].length) << "gap " << i;
            EXPECT_EQ(m.gaps[i].at, row.gaps[i].at) << "gap " << i;
        }
        EXPECT_EQ(m.sidesize, row.sidesize);

        // The side file holds the marked bytes, in file order.
        Bytes side;
        ASSERT_TRUE(repack::StreamSide(*raw, m, [&](const uint8_t *d, size_t n) {
            side.insert(side.end(), d, d + n);
            return true;
        }, &why)) << why;
        ASSERT_EQ(side.size(), row.sidesize);
        Bytes want;
        for (const repack::Gap &g : row.gaps) want.insert(want.end(), file.begin() + g.offset, file.begin() + g.offset + g.length);
        EXPECT_TRUE(side == want);

        // Packed from the side file and the archive's items: the same file.
        for (repack::RecordEntry &e : m.records) {
            uint64_t hash = 0;
            const uint32_t index = static_cast<uint32_t>(&e - m.records.data());
            ASSERT_TRUE(repack::StreamRecord(archive, index, e.size, [](const uint8_t *, size_t) { return true; },
                                             &hash, &why)) << why;
            e.hash = hash;
        }
        std::vector<repack::ItemSource> items(m.records.size());
        for (size_t i = 0; i < items.size(); ++i) {
            items[i].kind = repack::ItemSource::kArchive;
            items[i].size = m.records[i].size;
        }
        auto side_raw = repack::RawMemory(side.data(), side.size());
        repack::GapSource gaps{side_raw.get(), false};
        Bytes out;
        VarneloWriter *w = nullptr;
        ASSERT_EQ(varnelo_writer_create_sink(&Collect, &out, row.enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w),
                  VARNELO_ARCHIVE_OK);
        int32_t status = 0;
        EXPECT_TRUE(repack::Pack(m, items, gaps, archive, row.enciphered, w, &status, &why)) << why;
        varnelo_writer_free(w);
        EXPECT_TRUE(out == file);
        varnelo_archive_close(archive);
    }
}

// XXH64 (seed 0) of inputs that fill one 32-byte stripe and more, where the
// four lanes and their merge are used: the values the reference
// implementation gives, as published for the first and as xxhsum -H1 prints
// for the others. Fed whole and in pieces that cut the stripes.
TEST(RepackHash, Xxh64OfAStripeAndMore) {
    struct Case {
        std::string text;
        uint64_t digest;
    } cases[] = {
        {"The quick brown fox jumps over the lazy dog", 0x0B242D361FDA71BCull},
        {"0123456789abcdefghijklmnopqrstuv", 0xBF7C9DBE16B5C6E2ull},
        {"0123456789abcdefghijklmnopqrstuvw", 0xE97423E605E2F3B4ull},
        {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+", 0x730CAD12996CCB45ull},
        {"0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ+/", 0x30FDEA64582C42B7ull},
    };
    for (const Case &c : cases) {
        const auto *p = reinterpret_cast<const uint8_t *>(c.text.data());
        repack::Hash64 whole;
        whole.Update(p, c.text.size());
        EXPECT_EQ(whole.Digest(), c.digest) << c.text;
        for (size_t piece : {1, 5, 31, 33}) {
            repack::Hash64 h;
            for (size_t at = 0; at < c.text.size(); at += piece) h.Update(p + at, std::min(piece, c.text.size() - at));
            EXPECT_EQ(h.Digest(), c.digest) << c.text << " in pieces of " << piece;
        }
    }
    // 1000 bytes of (7i + 3) mod 256, and 1 MiB of zeros.
    Bytes ramp(1000);
    for (size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<uint8_t>(i * 7 + 3);
    repack::Hash64 h1;
    h1.Update(ramp.data(), ramp.size());
    EXPECT_EQ(h1.Digest(), 0x5F235FA033F1A3FBull);
    const Bytes zeros(1 << 20, 0);
    repack::Hash64 h2;
    h2.Update(zeros.data(), zeros.size());
    EXPECT_EQ(h2.Digest(), 0x87D2A1B6E1163EF1ull);
}

} // namespace
