// Records and gaps that a manifest places over the header or the item table:
// pack writes those bytes itself, so an item file (or the side file) that
// holds other bytes there is refused by line and field, and one that holds
// exactly them (as an unpack of such a container gives) packs as it reads.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "repack/repack.h"
#include "support/builder.h"
#include "support/memory_sink.h"
#include "varnelo.h"

namespace {

using varnelo::testing::Collect;
namespace repack = varnelo::repack;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using Bytes = std::vector<uint8_t>;

Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

uint64_t Xxh64(const Bytes &b) {
    repack::Hash64 h;
    h.Update(b.data(), b.size());
    return h.Digest();
}

// A container of three items (A 21 bytes, B 300, C 50; the table at 80) as
// unpack leaves it: the manifest's text, the item bytes and the side file.
struct Unpacked {
    std::string text;
    std::vector<Bytes> items;
    Bytes side;
    uint64_t hashes[3] = {};
};

Unpacked UnpackSample(bool enciphered, uint32_t align) {
    ContainerBuilder b(enciphered);
    b.align_items(align);
    const Bytes datas[3] = {Pattern(21, 1), Pattern(300, 2), Pattern(50, 3)};
    const char *tags[3] = {"A", "B", "C"};
    for (int i = 0; i < 3; ++i) {
        ItemDesc item;
        item.maintype = tags[i];
        item.subtype = "x";
        item.data = datas[i];
        b.add(item);
    }
    const Bytes file = b.bytes();
    VarneloArchive *archive = nullptr;
    EXPECT_EQ(varnelo_archive_open_memory(file.data(), file.size(), &archive, nullptr), VARNELO_ARCHIVE_OK);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    Unpacked u;
    EXPECT_TRUE(repack::Describe(archive, *raw, &m, &why)) << why;
    for (uint32_t i = 0; i < m.records.size(); ++i) {
        Bytes data;
        EXPECT_TRUE(repack::StreamRecord(
            archive, i, m.records[i].size,
            [&](const uint8_t *d, size_t n) {
                data.insert(data.end(), d, d + n);
                return true;
            },
            &m.records[i].hash, &why));
        u.items.push_back(data);
    }
    EXPECT_TRUE(repack::StreamSide(*raw, m, [&](const uint8_t *d, size_t n) {
        u.side.insert(u.side.end(), d, d + n);
        return true;
    }, &why));
    u.text = repack::ManifestText(m);
    varnelo_archive_close(archive);
    return u;
}

// The text with the one `from` replaced by `to`.
std::string Edited(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// Record 1 (B) moved over the item table at 80 by its record bytes, with an
// item file of `data` (300 bytes, as before) and that file's XXH64.
std::string MoveBOverTable(const Unpacked &u, const Bytes &data, repack::Manifest *parsed) {
    repack::Manifest m;
    std::string why;
    EXPECT_TRUE(repack::ParseManifest(u.text, &m, &why)) << why;
    const std::string offset = "\"offset\": " + std::to_string(m.records[1].offset);
    std::string text = u.text;
    const size_t at = text.find(offset, text.find("\"file\": \"B.x\""));
    EXPECT_NE(at, std::string::npos);
    if (at != std::string::npos) text.replace(at, offset.size(), "\"offset\": 80");
    char hash[40];
    std::snprintf(hash, sizeof hash, "\"%016llx\"", static_cast<unsigned long long>(Xxh64(data)));
    char old_hash[40];
    std::snprintf(old_hash, sizeof old_hash, "\"%016llx\"", static_cast<unsigned long long>(m.records[1].hash));
    text = Edited(text, old_hash, hash);
    EXPECT_TRUE(repack::ParseManifest(text, parsed, &why)) << why;
    return text;
}

// Packs `m` with `items` (one per record) and the side file `side`.
// Returns the container; sets `*why` and `*status` when the pack fails.
Bytes PackParts(const repack::Manifest &m, const std::vector<Bytes> &items, const Bytes &side, int32_t *status,
                std::string *why) {
    std::vector<repack::ItemSource> sources(items.size());
    for (size_t i = 0; i < items.size(); ++i) {
        sources[i].kind = repack::ItemSource::kMemory;
        sources[i].data = items[i].data();
        sources[i].size = items[i].size();
    }
    auto sideraw = repack::RawMemory(side.data(), side.size());
    Bytes out;
    VarneloWriter *w = nullptr;
    EXPECT_EQ(varnelo_writer_create_sink(&Collect, &out, m.enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w),
              VARNELO_ARCHIVE_OK);
    *status = VARNELO_ARCHIVE_OK;
    const bool ok = repack::Pack(m, sources, repack::GapSource{sideraw.get(), false}, nullptr, m.enciphered, w, status, why);
    varnelo_writer_free(w);
    return ok ? out : Bytes{};
}

class SharedBytes : public ::testing::TestWithParam<bool> {};

// An item file of the manifest's size and XXH64 whose record lies over the
// table reads the table's bytes in the container: refused, nothing packed.
TEST_P(SharedBytes, RecordOverTheTableWithOtherBytesIsRefused) {
    const Unpacked u = UnpackSample(GetParam(), 1);
    const Bytes chosen = Pattern(300, 99);
    repack::Manifest m;
    MoveBOverTable(u, chosen, &m);
    std::vector<Bytes> items = u.items;
    items[1] = chosen;
    int32_t status = 0;
    std::string why;
    EXPECT_TRUE(PackParts(m, items, u.side, &status, &why).empty());
    EXPECT_EQ(status, repack::kManifestFault);
    // Enciphered, the record's whole blocks (its tail with them).
    EXPECT_EQ(why, std::string("13: records[1].offset: it lies over the item table, but 'B.x' does not hold the "
                               "table's bytes there (bytes 80 to ") +
                       (GetParam() ? "383" : "379") + " of the container)");
}

// The same record whose file holds the table's own bytes there (a plain
// table is the records' bytes) packs, and reads them.
TEST(SharedBytesPlain, RecordOverTheTableWithItsBytesPacks) {
    const Unpacked u = UnpackSample(false, 1);
    repack::Manifest probe;
    MoveBOverTable(u, Bytes(300), &probe);
    uint8_t first[VARNELO_ITEM_RECORD_SIZE];
    std::string why;
    ASSERT_TRUE(probe.bytes->Get(0, first, &why));
    const Bytes table_start(first, first + 300);
    repack::Manifest m;
    MoveBOverTable(u, table_start, &m);
    std::vector<Bytes> items = u.items;
    items[1] = table_start;
    int32_t status = 0;
    const Bytes out = PackParts(m, items, u.side, &status, &why);
    ASSERT_FALSE(out.empty()) << why;
    VarneloArchive *archive = nullptr;
    ASSERT_EQ(varnelo_archive_open_memory(out.data(), out.size(), &archive, nullptr), VARNELO_ARCHIVE_OK);
    Bytes got(300);
    size_t count = 0;
    EXPECT_EQ(varnelo_archive_read(archive, 1, 0, got.data(), got.size(), &count), VARNELO_ARCHIVE_OK);
    EXPECT_EQ(count, 300u);
    EXPECT_EQ(got, table_start);
    varnelo_archive_close(archive);
}

// A gap moved over the table: its bytes would never reach the container.
TEST(SharedBytesPlain, GapOverTheTableIsRefused) {
    const Unpacked u = UnpackSample(false, 64);
    repack::Manifest m;
    std::string why;
    ASSERT_TRUE(repack::ParseManifest(u.text, &m, &why)) << why;
    ASSERT_FALSE(m.gaps.empty());
    const std::string from = "\"offset\": " + std::to_string(m.gaps[0].offset) + ",";
    ASSERT_TRUE(repack::ParseManifest(Edited(u.text, from, "\"offset\": 80,"), &m, &why)) << why;
    int32_t status = 0;
    EXPECT_TRUE(PackParts(m, u.items, u.side, &status, &why).empty());
    EXPECT_EQ(status, repack::kManifestFault);
    EXPECT_EQ(why, std::to_string(m.gaps[0].line) +
                       ": gaps[0].offset: the gap lies over the item table, but the side file does not hold the "
                       "table's bytes there (bytes 80 to " + std::to_string(80 + m.gaps[0].length - 1) +
                       " of the container)");
    EXPECT_GT(m.gaps[0].line, 0);
}

INSTANTIATE_TEST_SUITE_P(Forms, SharedBytes, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &form) { return form.param ? "Enciphered" : "Plain"; });

} // namespace
