// Taking containers apart and putting them back (src/repack): every
// container the reader accepts comes back byte for byte, through the side
// file and item bytes as through the container itself; a changed item moves
// exactly what the layout rule says; manifests survive their own text, and a
// bad one is told by line and field.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "repack/repack.h"
#include "support/builder.h"
#include "support/memory_sink.h"
#include "support/name_cases.h"
#include "repack_driver.h"
#include "varnelo.h"

namespace {

using varnelo::testing::Collect;
namespace fs = std::filesystem;
namespace repack = varnelo::repack;
using varnelo::testing::ContainerBuilder;
using varnelo::testing::ItemDesc;
using varnelo::testing::TempDir;
using Bytes = std::vector<uint8_t>;

// Gives the same bytes for the same length and seed, so a test can call it again for the expected
// bytes instead of keeping them. The i * 7 term alone would repeat every 256 bytes; i >> 8 shifts
// each such run by one, so with seed 1 byte 0 is 31 and byte 256 is 32. Bytes read from the wrong
// run therefore do not match.
Bytes Pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
    return b;
}

// Sets only the tags and the data. Placement, storing and the two lengths keep ItemDesc's
// defaults, which the hostile layouts below then override one by one.
ItemDesc Item(std::string maintype, std::string subtype, Bytes data) {
    ItemDesc item;
    item.maintype = std::move(maintype);
    item.subtype = std::move(subtype);
    item.data = std::move(data);
    return item;
}


// A file that cannot be opened gives an empty vector and no failure, since the stream's iterator
// then starts at its end.
Bytes ReadFile(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// An open archive over bytes in memory, closed at the end.
struct Open {
    // A constructor cannot hold a fatal ASSERT, so the status is kept for the test to check before
    // it uses the archive. Keep an Open as a local and do not copy it: two copies would close the
    // same handle.
    explicit Open(const Bytes &bytes) { status = varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive, nullptr); }
    ~Open() { varnelo_archive_close(archive); }
    VarneloArchive *archive = nullptr;
    // Starts at -1 and is overwritten by the result of the open, which each test compares with
    // VARNELO_ARCHIVE_OK.
    int32_t status = -1;
};

// Packs the container open as `archive` (bytes `file`) with `items` into
// memory. Returns the new file; fails the test when the pack fails.
Bytes PackFromContainer(const Bytes &file, VarneloArchive *archive, const repack::Manifest &m,
                        std::vector<repack::ItemSource> items, bool enciphered, std::string *why = nullptr) {
    // The gaps are read from the container's own bytes here, not from a side file; the flag in
    // GapSource tells the two apart, true for the container and false for a side file. `archive`
    // may be null when no item is of kind kArchive and the manifest's record bytes come from the
    // stored bytes, as SameBytes does with Stored().
    auto raw = repack::RawMemory(file.data(), file.size());
    Bytes out;
    VarneloWriter *w = nullptr;
    EXPECT_EQ(varnelo_writer_create_sink(&Collect, &out, enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w), VARNELO_ARCHIVE_OK);
    repack::GapSource gaps{raw.get(), true};
    int32_t status = 0;
    std::string reason;
    const bool ok = repack::Pack(m, items, gaps, archive, enciphered, w, &status, &reason);
    // Freed on success and on failure alike, and while `out`, which the sink writes to, is still
    // alive.
    varnelo_writer_free(w);
    // A caller that passes `why` expects that the pack may be refused, so the reason is handed
    // back and the test does not fail here. Without it a refusal is a test failure.
    if (why != nullptr) *why = reason;
    else EXPECT_TRUE(ok) << reason;
    // Bytes the sink took before a failure are dropped, so a refused pack is told by an empty
    // result. The refusal tests rely on this.
    return ok ? out : Bytes{};
}

// One source for each record, in the manifest's order, with the size the manifest gives. `changed`
// keeps its default; tests that replace an item overwrite its entry in the returned list.
std::vector<repack::ItemSource> Unchanged(const repack::Manifest &m) {
    std::vector<repack::ItemSource> items(m.records.size());
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].kind = repack::ItemSource::kArchive;
        items[i].size = m.records[i].size;
    }
    return items;
}

// The same, read as replace reads them once the archive is closed: the
// records' bytes and every item from the container's stored bytes.
std::vector<repack::ItemSource> Stored(repack::Manifest &m, repack::RawSource *raw) {
    // This changes the manifest passed in: from here on its record bytes come from `raw` and not
    // from the archive it was described from. A test that still needs the first manifest has to
    // pass a copy, as SameBytes does.
    m.bytes = repack::StoredRecordBytes(raw, m);
    std::vector<repack::ItemSource> items = Unchanged(m);
    // The sizes from Unchanged() stay right, since only the place the bytes are read from differs.
    for (repack::ItemSource &item : items) item.kind = repack::ItemSource::kStored;
    return items;
}

// The whole trip as unpack and pack make it: the item bytes and the side
// file streamed out, the manifest through its own text, then packed from
// those alone. Returns the packed file.
Bytes TripThroughParts(const Bytes &file) {
    // Describe, StreamRecord and StreamSide take the container apart, ManifestText and
    // ParseManifest carry the description over as text, and Pack builds the file again. The
    // archive is used only for the first half; the pack at the end gets a null archive.
    Open a(file);
    EXPECT_EQ(a.status, VARNELO_ARCHIVE_OK);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    EXPECT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
    std::vector<Bytes> datas(m.records.size());
    // StreamRecord also fills in each record's hash. That has to happen before ManifestText is
    // called below, because the hash travels in the text and is compared with the item bytes after
    // parsing.
    for (uint32_t i = 0; i < m.records.size(); ++i) {
        EXPECT_TRUE(repack::StreamRecord(
            a.archive, i, m.records[i].size,
            [&](const uint8_t *d, size_t n) {
                // `datas` has its full length before the loop, so the reference to entry i stays
                // valid while the callback adds to it piece by piece.
                datas[i].insert(datas[i].end(), d, d + n);
                return true;
            },
            &m.records[i].hash, &why))
            << why;
    }
    Bytes side;
    EXPECT_TRUE(repack::StreamSide(*raw, m, [&](const uint8_t *d, size_t n) {
        side.insert(side.end(), d, d + n);
        return true;
    }, &why));
    // The description gives the side file's size before a byte of it is streamed; both must agree,
    // since the gaps' places in the side file are worked out from the same description.
    EXPECT_EQ(side.size(), m.sidesize);
    repack::Manifest back;
    EXPECT_TRUE(repack::ParseManifest(repack::ManifestText(m), &back, &why)) << why;
    // Writing the parsed manifest again and comparing the two texts shows a loss in any field the
    // text carries, without comparing the structures field by field.
    EXPECT_EQ(repack::ManifestText(back), repack::ManifestText(m));

    std::vector<repack::ItemSource> items(back.records.size());
    for (size_t i = 0; i < items.size(); ++i) {
        // The sources point into `datas` and do not own the bytes, so `datas` must stay untouched
        // until Pack has returned.
        items[i].kind = repack::ItemSource::kMemory;
        items[i].data = datas[i].data();
        items[i].size = datas[i].size();
        repack::Hash64 h;
        h.Update(datas[i].data(), datas[i].size());
        // The hash is worked out afresh from the collected bytes and compared with the one that
        // went through the text, which checks both StreamRecord's hash and its written form.
        EXPECT_EQ(h.Digest(), back.records[i].hash);
    }
    auto sideraw = repack::RawMemory(side.data(), side.size());
    Bytes out;
    VarneloWriter *w = nullptr;
    EXPECT_EQ(varnelo_writer_create_sink(&Collect, &out, back.enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w),
              VARNELO_ARCHIVE_OK);
    int32_t status = 0;
    // With a null archive and only the side file for the gaps, a byte that neither the manifest,
    // the items nor the side file holds could not get into the output, and the caller's comparison
    // with the original would fail.
    EXPECT_TRUE(repack::Pack(back, items, repack::GapSource{sideraw.get(), false}, nullptr, back.enciphered, w, &status, &why))
        << why;
    varnelo_writer_free(w);
    return out;
}

// Containers with everything the format allows that a plain layout lacks.
struct Hostile {
    // Also used as a key: the conversion test picks out "cut short and outside" by this name, so
    // renaming that entry changes what the test expects of it.
    const char *name;
    // Describes the layout on a builder whose form is already chosen, so one entry serves for the
    // plain and the enciphered container.
    std::function<void(ContainerBuilder &)> build;
    uint64_t trailing = 0; // bytes added after the builder's file
    uint64_t cut = 0;      // bytes cut off its end
};

// The order matters: SharedBytesStayWithTheOthers takes entry 1 by its index and counts on the
// host with two records inside it. Add new layouts at the end.
std::vector<Hostile> HostileContainers() {
    return {
        {"packed", [](ContainerBuilder &b) {
             // Items of 21 and 5000 bytes, neither a multiple of 16, and then a record with empty
             // tags and no data at all.
             b.add(Item("A", "a", Pattern(21, 1)));
             b.add(Item("B", "b", Pattern(5000, 2)));
             b.add(Item("", "", {}));
         }},
        {"overlapping on and off the grid", [](ContainerBuilder &b) {
             // HOST covers bytes 4096 to 4795. ON starts at 4160, a multiple of 16, and OFF at
             // 4101, which is not one. OFF ends at 4201, so it shares bytes 4160 to 4201 with ON
             // as well as lying inside HOST.
             ItemDesc host = Item("HOST", "x", Pattern(700, 3));
             host.offset = 4096;
             b.add(host);
             ItemDesc on = Item("ON", "x", Bytes(700, 0));
             on.offset = 4096 + 64;
             // With `store` off the builder places a record without writing data for it, so the
             // lengths are given by hand on the next line. The 700 zeros above are not what this
             // record reads.
             on.store = false; // reads the host's bytes
             on.storelen = on.filelen = 300;
             b.add(on);
             ItemDesc off = Item("OFF", "x", {});
             off.offset = 4096 + 5;
             off.store = false;
             off.storelen = off.filelen = 101;
             b.add(off);
         }},
        {"item over the header and the table", [](ContainerBuilder &b) {
             // OVER reads bytes 8 to 407: the last 72 bytes of the 80-byte header, what lies
             // between the header and the table, and the first 208 bytes of the table at 200.
             // Those 208 bytes belong to OVER's own record.
             b.table_at(200);
             ItemDesc over = Item("OVER", "h", {});
             over.offset = 8;
             over.store = false;
             over.storelen = over.filelen = 400;
             b.add(over);
             b.add(Item("NEXT", "n", Pattern(33, 4)));
         }},
        {"gaps, storelen past filelen, stored short, tails", [](ContainerBuilder &b) {
             // The alignment leaves gaps between the items. Enciphered, L's 37 bytes end 11 bytes
             // short of a whole block and T's 17 bytes end 15 short, so both have a tail. S is
             // given 90 bytes of data but a storelen of 50. The 777 at the end are bytes added
             // after the last item.
             b.align_items(4096);
             ItemDesc longer = Item("L", "l", Pattern(100, 5));
             longer.filelen = 37; // the bytes stored past filelen, and a tail
             b.add(longer);
             ItemDesc shorter = Item("S", "s", Pattern(90, 6));
             shorter.storelen = 50;
             b.add(shorter);
             b.add(Item("T", "t", Pattern(17, 7)));
         }, 777},
        {"cut short and outside", [](ContainerBuilder &b) {
             // OUT lies at 1 MiB, far past the end of the file. The cut of 1001 bytes falls on
             // CUT, the last item: plain, 1999 of its 3000 bytes stay; enciphered, 2007 of its
             // 3008 stored bytes stay, which is 125 whole blocks (2000 bytes) and 7 bytes more.
             b.add(Item("A", "a", Pattern(64, 8)));
             ItemDesc outside = Item("OUT", "o", {});
             outside.offset = 1u << 20;
             outside.store = false;
             outside.storelen = outside.filelen = 10;
             b.add(outside);
             b.add(Item("CUT", "c", Pattern(3000, 9)));
         }, 0, 1001},
        {"table off the grid, after the data, duplicate tags", [](ContainerBuilder &b) {
             // The table at 20008 and the second item at 5003 both lie off the 16-byte grid, and
             // the data comes before the table. The two records have the same tags, so a lookup by
             // tags cannot tell them apart; only the index can.
             b.table_at(20000 + 8);
             ItemDesc first = Item("SAME", "s", Pattern(300, 10));
             first.offset = 96;
             b.add(first);
             ItemDesc second = Item("SAME", "s", Pattern(301, 11));
             second.offset = 5003;
             b.add(second);
         }, 5},
    };
}

Bytes Build(const Hostile &h, bool enciphered) {
    ContainerBuilder b(enciphered);
    h.build(b);
    Bytes file = b.bytes();
    // The cut is limited to what follows the 80-byte header, so the header stays whole however
    // large the cut is. The limit also keeps the unsigned subtraction from wrapping as long as the
    // builder's file holds a header.
    file.resize(file.size() - std::min<uint64_t>(h.cut, file.size() - 80), 0);
    // Added after the cut, so a layout with both would get its extra bytes behind the shortened
    // end. The values follow a rule of their own (1, 14, 27 and so on), which lets a lost or
    // shifted byte show up in the comparison.
    for (uint64_t i = 0; i < h.trailing; ++i) file.push_back(static_cast<uint8_t>(i * 13 + 1));
    return file;
}

// The parameter is the container's form: false for plain, true for enciphered.
class HostileTrip : public ::testing::TestWithParam<bool> {};

// Unchanged, a container comes back byte for byte: through the archive,
// through the container's stored bytes alone (as replace reads it), and
// through its parts (as unpack and pack pass it on). With one item changed,
// the archive and the stored bytes give the same container.
TEST_P(HostileTrip, SameBytes) {
    for (const Hostile &h : HostileContainers()) {
        SCOPED_TRACE(h.name);
        const Bytes file = Build(h, GetParam());
        Open a(file);
        ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
        auto raw = repack::RawMemory(file.data(), file.size());
        repack::Manifest m;
        std::string why;
        ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
        EXPECT_TRUE(PackFromContainer(file, a.archive, m, Unchanged(m), GetParam()) == file);
        EXPECT_TRUE(TripThroughParts(file) == file);
        // A container without records has nothing to replace, and index k below would point
        // outside both lists.
        if (m.records.empty()) continue;
        std::vector<repack::ItemSource> through_archive = Unchanged(m);
        // Stored() redirects the record bytes of the manifest it gets, so it works on a copy and
        // `m` goes on reading through the archive.
        repack::Manifest stored_m = m;
        std::vector<repack::ItemSource> through_stored = Stored(stored_m, raw.get());
        ASSERT_NE(stored_m.bytes, nullptr);
        // The archive is null here, so neither items nor record bytes can come through it; a byte
        // for byte match shows that the stored bytes alone are enough.
        EXPECT_TRUE(PackFromContainer(file, nullptr, stored_m, through_stored, GetParam()) == file);
        const Bytes fresh = Pattern(777, 3);
        // For lists of two or three records, the lengths used here, this is record 1.
        const size_t k = m.records.size() / 2;
        for (auto *items : {&through_archive, &through_stored})
            (*items)[k] = repack::ItemSource{repack::ItemSource::kMemory, true, fresh.size(), "", fresh.data()};
        std::string why_archive, why_stored;
        // A replacement may be refused for some layouts, so the reason is asked for and both ways
        // have to agree on it. When both refuse, both results are empty and the last comparison
        // holds as well; the two reasons are then what is really compared.
        const Bytes by_archive = PackFromContainer(file, a.archive, m, through_archive, GetParam(), &why_archive);
        const Bytes by_stored = PackFromContainer(file, nullptr, stored_m, through_stored, GetParam(), &why_stored);
        EXPECT_EQ(why_archive, why_stored);
        EXPECT_TRUE(by_archive == by_stored);
    }
}

// The generator turns the parameter into the words Plain and Enciphered, so a failing run names
// its form.
INSTANTIATE_TEST_SUITE_P(Forms, HostileTrip, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &row) { return row.param ? "Enciphered" : "Plain"; });

// Every input of the fuzzer's corpus and regressions that the reader
// accepts comes back byte for byte.
TEST(RepackTrip, FuzzInputs) {
    size_t accepted = 0;
    for (const char *folder : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(VARNELO_FUZZ_DIR) / folder;
        // A missing folder is skipped and not treated as a fault; the count after the loops keeps
        // the test from passing with nothing tried.
        if (!fs::exists(dir)) continue;
        for (const auto &entry : fs::directory_iterator(dir)) {
            if (entry.path().extension() == ".md") continue;
            SCOPED_TRACE(entry.path().filename().string());
            const Bytes input = ReadFile(entry.path());
            const varnelo::fuzzing::RepackOutcome out = varnelo::fuzzing::DriveRepack(input.data(), input.size());
            // Checked before the accepted flag, so an input that the reader rejects must not
            // report a failure either.
            EXPECT_EQ(out.failure, "");
            if (!out.accepted) continue;
            ++accepted;
            // The input is turned into the container that the driver works on, so the trip through
            // the parts is made with that container and not with the raw input.
            const Bytes file = varnelo::fuzzing::RepackContainer(input.data(), input.size());
            EXPECT_TRUE(TripThroughParts(file) == file);
        }
    }
    // At least six inputs have to be accepted. Fewer would mean that the folders are missing or
    // nearly empty, or that the reader now turns away inputs it should take.
    EXPECT_GT(accepted, 5u);
}

// The description of a container with gaps, tails and notes.
TEST(RepackDescribe, RegionsGapsTailsAndNotes) {
    // The numbers below follow from this layout: the table of two records takes bytes 80 to 2127,
    // L lies at 4096 and CUT at 8192. CUT's 300 bytes are stored as 304, so the file ends at 8496,
    // and at 8396 after 100 bytes are cut off.
    ContainerBuilder b(true);
    b.align_items(4096);
    ItemDesc longer = Item("L", "l", Pattern(100, 5));
    longer.filelen = 37;
    b.add(longer);
    b.add(Item("CUT", "c", Pattern(300, 9)));
    Bytes file = b.bytes();
    file.resize(file.size() - 100);
    Open a(file);
    ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
    ASSERT_EQ(m.records.size(), 2u);
    // The size is the 37 bytes a reader gets, not the 100 stored. They reach into a third block
    // that ends at 48, so bytes 37 to 47, eleven of them, are kept as the tail.
    EXPECT_EQ(m.records[0].size, 37u);
    EXPECT_EQ(m.records[0].taillength, 11u);
    EXPECT_TRUE(std::equal(m.records[0].tail, m.records[0].tail + 11, Pattern(100, 5).begin() + 37));
    EXPECT_EQ(m.records[0].note, "");
    EXPECT_EQ(m.records[1].note, "cut short");
    // 8396 - 8192 leaves 204 bytes of this record, which is 12 whole blocks (192 bytes) and 12
    // bytes more. Those 12 bytes belong to no record and become the last gap.
    EXPECT_EQ(m.records[1].size, 192u) << "the whole blocks the file holds";
    // Gaps: after the table up to the first item; the first item's stored
    // blocks past its tail and on to the second item; the second's bytes
    // past its last whole block.
    ASSERT_EQ(m.gaps.size(), 3u);
    EXPECT_EQ(m.gaps[0].offset, 80u + 2048u);
    EXPECT_EQ(m.gaps[0].length, 4096u - 2128u);
    EXPECT_EQ(m.gaps[1].offset, 4096u + 48u);
    EXPECT_EQ(m.gaps[1].length, 4096u - 48u);
    // Gaps lie one after the other in the side file, so the second starts where the first ends, at
    // 4096 - 2128 = 1968. The side file then holds 1968 + 4048 + 12 = 6028 bytes.
    EXPECT_EQ(m.gaps[1].at, 4096u - 2128u);
    EXPECT_EQ(m.gaps[2].offset, 8192u + 192u);
    EXPECT_EQ(m.gaps[2].length, 12u);
    EXPECT_EQ(m.sidesize, m.gaps[0].length + m.gaps[1].length + 12u);
    EXPECT_EQ(m.records[0].file, "L.l");
}

TEST(RepackHash, Xxh64) {
    struct Case {
        std::string text;
        uint64_t digest;
    };
    // All three inputs are shorter than one 32-byte stripe, so they only exercise the path for
    // short input and the final mixing.
    const Case cases[] = {
        {"", 0xEF46DB3751D8E999ull},
        {"a", 0xD24EC4F1A98C6E5Bull},
        {"abc", 0x44BC2CF5AD770999ull},
    };
    for (const Case &c : cases) {
        repack::Hash64 h;
        h.Update(reinterpret_cast<const uint8_t *>(c.text.data()), c.text.size());
        EXPECT_EQ(h.Digest(), c.digest) << c.text;
    }
    // In pieces of every size, the same as at once.
    const Bytes data = Pattern(1000, 3);
    repack::Hash64 whole;
    whole.Update(data.data(), data.size());
    // Pieces of 1, 4, 7 and so on up to 67 bytes: some lie inside a 32-byte stripe, some cross its
    // edge and some hold more than two stripes, so the buffering between calls is tried in each
    // way.
    for (size_t piece = 1; piece < 70; piece += 3) {
        repack::Hash64 h;
        // The last piece is cut to what is left: pieces of 7 bytes make 142 full ones and one of 6
        // for the 1000 bytes.
        for (size_t at = 0; at < data.size(); at += piece) h.Update(data.data() + at, std::min(piece, data.size() - at));
        EXPECT_EQ(h.Digest(), whole.Digest()) << piece;
    }
}

// ---- Replacing one item ----

struct ReplaceCase {
    const char *name;
    size_t index;         // the record replaced
    size_t newsize;       // its new bytes
    int64_t plain_shift;  // how far the records after it move, plain
    int64_t cipher_shift; // and enciphered (stored bytes in whole blocks)
};

// As in HostileTrip, the parameter is the form, and it also decides which of a case's two shifts
// is expected.
class ReplaceOne : public ::testing::TestWithParam<bool> {};

// Every record of the container in `file` that its tags reach, read whole
// through the plug-in's operations (the core linked in), by index.
std::map<uint32_t, Bytes> ThroughThePlugin(const Bytes &file) {
    // The plug-in opens images by path, so the bytes go to a file first. The archive opened over
    // the same bytes serves only to list the records and their tags; the data in the result comes
    // from the plug-in alone.
    TempDir dir;
    const std::string path = dir.file("c.img");
    {
        // The inner scope closes the stream, and so flushes the file, before the plug-in opens it.
        std::ofstream out(fs::path(path), std::ios::binary);
        out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    std::map<uint32_t, Bytes> reads;
    const ImageOps *ops = GetInterface(VARNELO_INTERFACE_ID);
    Open a(file);
    ImageHandle *image = ops->Img_Open(path.c_str());
    EXPECT_NE(image, nullptr);
    if (image == nullptr) return reads;
    VarneloArchiveInfo info;
    varnelo_archive_info(a.archive, &info);
    for (uint32_t i = 0; i < info.itemcount; ++i) {
        VarneloRecord r;
        varnelo_archive_record(a.archive, i, &r);
        // Where several records share their tags, a lookup gives only one of them. The others are
        // skipped, since reading them by tags would return that record's data under the wrong
        // index.
        if (r.found != i) continue;
        ItemHandle *item = ops->Img_OpenItem(image, reinterpret_cast<const char *>(r.maintype),
                                             reinterpret_cast<const char *>(r.subtype));
        // An item that does not open is left out of the map and reported nowhere here, so callers
        // check the map's size or count before they compare data.
        if (item == nullptr) continue;
        Bytes data;
        uint8_t buffer[65536];
        // Reads pieces of up to 64 KiB until a call returns 0. A read error that also returns 0
        // would look like the end of the item, but the shorter data then fails the caller's
        // comparison.
        for (uint32_t n; (n = ops->Img_ReadItemData(image, item, buffer, sizeof buffer)) > 0;)
            data.insert(data.end(), buffer, buffer + n);
        // The item is closed before the image it was opened from.
        ops->Img_CloseItem(image, item);
        reads[i] = data;
    }
    ops->Img_Close(image);
    return reads;
}

// Four items at offsets that 512 divides (the grain). Replacing one
// changes its data and its record's lengths; items after it move by the
// change of its stored bytes rounded to 512; every other byte of the file
// stays, but for the offsets that moved.
TEST_P(ReplaceOne, ChangesExactlyWhatDependsOnIt) {
    // How the shifts in the table come about: 2000 to 3000 bytes grows by 1000, rounded up to
    // 1024. 2000 to 700 shrinks by 1300, rounded toward 0 to 1024. 333 to 846 grows by 513 when
    // plain and so moves 1024, but enciphered the stored sizes are 336 and 848, a growth of
    // exactly 512.
    const bool enciphered = GetParam();
    // A growth is rounded up to the grain, a shrinking down (toward 0).
    const ReplaceCase cases[] = {
        {"grows", 1, 2000 + 1000, 1024, 1024},
        {"shrinks", 1, 700, -1024, -1024},
        {"same size, other bytes", 1, 2000, 0, 0},
        {"grows within its grain", 1, 2001, 512, 512},
        {"the last", 3, 99999, 100352, 100352},
        {"to nothing", 0, 0, 0, 0},
        {"one byte past a grain, inside its last block", 0, 333 + 513, 1024, 512},
        {"shrinks by less than a grain", 2, 4096 - 511, 0, 0},
        {"shrinks by a grain exactly", 2, 4096 - 512, -512, -512},
    };
    ContainerBuilder b(enciphered);
    b.align_items(512);
    const std::vector<size_t> sizes = {333, 2000, 4096, 10};
    // The seed is the item's index, which lets the checks below rebuild the expected bytes of any
    // record from its index alone.
    for (size_t i = 0; i < sizes.size(); ++i) b.add(Item("I" + std::to_string(i), "s", Pattern(sizes[i], uint8_t(i))));
    const Bytes file = b.bytes();
    Open a(file);
    ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why));
    // The shifts in the table hold only for a grain of 512, so a different grain stops the test
    // here and not in a row of confusing offset mismatches.
    ASSERT_EQ(repack::ShiftGrain(m), 512u);

    for (const ReplaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes fresh = Pattern(c.newsize, 0x77);
        auto items = Unchanged(m);
        items[c.index].kind = repack::ItemSource::kMemory;
        items[c.index].data = fresh.data();
        items[c.index].size = fresh.size();
        // Besides the new bytes the item has to be marked as changed. The source kind alone does
        // not say so: TripThroughParts passes unchanged items from memory too.
        items[c.index].changed = true;
        const Bytes out = PackFromContainer(file, a.archive, m, items, enciphered);
        Open o(out);
        ASSERT_EQ(o.status, VARNELO_ARCHIVE_OK);
        // The bytes an item of n bytes takes up in the file: n itself when plain, whole 16-byte
        // blocks when enciphered, so 333 becomes 336.
        auto foot = [&](uint64_t n) { return enciphered ? (n + 15) / 16 * 16 : n; };
        // A negative shift wraps when it is made unsigned, and the additions below wrap back:
        // adding the converted -1024 takes away 1024.
        const uint64_t shift = static_cast<uint64_t>(enciphered ? c.cipher_shift : c.plain_shift);
        EXPECT_EQ(out.size(), file.size() + shift);
        for (uint32_t i = 0; i < sizes.size(); ++i) {
            VarneloRecord before, after;
            ASSERT_EQ(varnelo_archive_record(a.archive, i, &before), VARNELO_ARCHIVE_OK);
            ASSERT_EQ(varnelo_archive_record(o.archive, i, &after), VARNELO_ARCHIVE_OK);
            const Bytes want = i == c.index ? fresh : Pattern(sizes[i], uint8_t(i));
            // Sixteen bytes more than expected, so a record that reads too long shows up as longer
            // and is not quietly cut to the right size.
            Bytes got(want.size() + 16);
            size_t n = 0;
            ASSERT_EQ(varnelo_archive_read(o.archive, i, 0, got.data(), got.size(), &n), VARNELO_ARCHIVE_OK);
            got.resize(n);
            EXPECT_TRUE(got == want) << "record " << i;
            // The items lie in the order of their records, so the later ones move and the changed
            // one keeps its place with those before it.
            EXPECT_EQ(after.offset, before.offset + (i > c.index ? shift : 0)) << "record " << i;
            EXPECT_EQ(after.filelen, i == c.index ? c.newsize : before.filelen);
            EXPECT_EQ(after.storelen, i == c.index ? c.newsize : before.storelen);
            // The rest of the record, byte for byte.
            uint8_t rb[1024], ra[1024];
            varnelo_archive_record_bytes(a.archive, i, rb);
            varnelo_archive_record_bytes(o.archive, i, ra);
            // Bytes 36 to 47 hold the two lengths and the offset, which were compared above. They
            // are cleared in both copies so that the other 1012 bytes must match exactly.
            std::memset(rb + 36, 0, 12);
            std::memset(ra + 36, 0, 12);
            EXPECT_EQ(std::memcmp(rb, ra, 1024), 0);
            // Unchanged items' stored bytes, enciphered or not, where they now are.
            if (i != c.index) {
                // The stored bytes are compared up to the end of the last block, so an unchanged
                // item's padding must also survive the move and not only the part a reader sees.
                const size_t len = static_cast<size_t>(foot(sizes[i]));
                EXPECT_TRUE(std::equal(file.begin() + before.offset, file.begin() + before.offset + len,
                                       out.begin() + after.offset))
                    << "record " << i;
            }
        }
        // The header is the same, bytes and all.
        EXPECT_TRUE(std::equal(file.begin(), file.begin() + 80, out.begin()));
        // Through the plug-in, every other record reads as before.
        const auto was = ThroughThePlugin(file), now = ThroughThePlugin(out);
        // Fatal checks, because at() below throws for an index the plug-in did not deliver.
        ASSERT_EQ(was.size(), sizes.size());
        ASSERT_EQ(now.size(), sizes.size());
        for (uint32_t i = 0; i < sizes.size(); ++i) {
            if (i == c.index) EXPECT_TRUE(now.at(i) == fresh);
            else EXPECT_TRUE(now.at(i) == was.at(i)) << "record " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, ReplaceOne, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &row) { return row.param ? "Enciphered" : "Plain"; });

// A changed item that shares its bytes with others goes to the end; the
// others keep theirs, and read as before.
TEST(RepackReplace, SharedBytesStayWithTheOthers) {
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        // HOST is record 0; ON and OFF read bytes from inside it. Writing new data over HOST in
        // place would change what those two read.
        const Hostile h = HostileContainers()[1]; // host with two records inside it
        const Bytes file = Build(h, enciphered);
        Open a(file);
        ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
        auto raw = repack::RawMemory(file.data(), file.size());
        repack::Manifest m;
        std::string why;
        ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why));
        const Bytes fresh = Pattern(50, 0x55);
        auto items = Unchanged(m);
        // Record 0 gets 50 bytes in place of 700. It would easily fit where it was, so only the
        // sharing can be the reason for it to move.
        items[0] = repack::ItemSource{repack::ItemSource::kMemory, true, fresh.size(), "", fresh.data()};
        const Bytes out = PackFromContainer(file, a.archive, m, items, enciphered);
        Open o(out);
        ASSERT_EQ(o.status, VARNELO_ARCHIVE_OK);
        for (uint32_t i = 0; i < 3; ++i) {
            VarneloRecord before, after;
            varnelo_archive_record(a.archive, i, &before);
            varnelo_archive_record(o.archive, i, &after);
            // Each buffer has the length its own archive reports, so for the changed record the
            // comparison with `fresh` also checks that it now holds exactly 50 bytes.
            Bytes was(before.held), now(after.held);
            size_t n = 0;
            varnelo_archive_read(a.archive, i, 0, was.data(), was.size(), &n);
            varnelo_archive_read(o.archive, i, 0, now.data(), now.size(), &n);
            if (i == 0) {
                EXPECT_TRUE(now == fresh);
                EXPECT_GE(after.offset, file.size()) << "after everything else";
                // The new place is on the 16-byte grid in both forms, even if the old file's
                // length was not.
                EXPECT_EQ(after.offset % 16, 0u);
            } else {
                EXPECT_TRUE(now == was) << "record " << i;
                // The untouched records have to keep both their bytes and their place, so the old
                // bytes of HOST must stay in the file under them.
                EXPECT_EQ(after.offset, before.offset) << "record " << i;
            }
        }
    }
}

// A record that the file cuts short reads as many bytes as the file holds
// from its start on; enciphered, the piece of a block past its whole blocks
// counts too. A changed record that lies in that piece must not make the
// file longer behind it (the piece would become a whole block it reads), so
// it goes elsewhere, and the cut-short record holds what it held.
TEST(RepackReplace, CutShortRecordHoldsWhatItHeld) {
    struct Case {
        const char *name;
        size_t cut, other;  // the cut-short record, the record changed
        uint64_t length;    // of the file, from the first item's offset
        size_t newsize;     // the changed record's new bytes
        std::function<void(ContainerBuilder &)> build;
    };
    static constexpr uint32_t kAt = 4096;
    const Case cases[] = {
        {"a record ends in the piece, the next starts in it", 1, 0, 14, 1, [](ContainerBuilder &b) {
             // The file is cut at 4110. "next" starts at 4108 and holds 2 of its 4 bytes. The new
             // first record has 1 byte, but enciphered it takes a block up to 4112; written in
             // place it would lengthen the file by 2 bytes and give "next" the rest of its length.
             ItemDesc first = Item("EDGE", "first", Pattern(10, 1));
             first.offset = kAt;
             b.add(first);
             ItemDesc next = Item("EDGE", "next", {});
             next.offset = kAt + 12;
             next.store = false;
             next.storelen = next.filelen = 4;
             b.add(next);
         }},
        {"a record starts in the piece past a whole block", 0, 1, 24, 20, [](ContainerBuilder &b) {
             // The file is cut at 4120, so CUT has 24 of its 40 bytes: one whole block and 8 bytes
             // more. IN starts at 4112. Its 20 new bytes, written in place, would end at 4132,
             // past the old end, and CUT would then hold more than before.
             ItemDesc cut = Item("CUT", "c", Pattern(40, 2));
             cut.offset = kAt;
             b.add(cut);
             ItemDesc inside = Item("IN", "i", {});
             inside.offset = kAt + 16;
             inside.store = false;
             inside.storelen = inside.filelen = 4;
             b.add(inside);
         }},
    };
    for (const bool enciphered : {false, true}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (enciphered ? ", enciphered" : ", plain"));
            ContainerBuilder b(enciphered);
            c.build(b);
            Bytes file = b.bytes();
            file.resize(kAt + c.length);
            Open a(file);
            ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
            VarneloRecord cut;
            ASSERT_EQ(varnelo_archive_record(a.archive, static_cast<uint32_t>(c.cut), &cut), VARNELO_ARCHIVE_OK);
            // Makes sure that the layout really has the cut-short record the case is about;
            // without it the checks below would prove nothing.
            ASSERT_EQ(cut.check, VARNELO_RECORD_CUT_SHORT);
            auto raw = repack::RawMemory(file.data(), file.size());
            repack::Manifest m;
            std::string why;
            ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
            const Bytes fresh = Pattern(c.newsize, 0x66);
            auto items = Unchanged(m);
            items[c.other] = repack::ItemSource{repack::ItemSource::kMemory, true, fresh.size(), "", fresh.data()};
            const Bytes out = PackFromContainer(file, a.archive, m, items, enciphered);
            Open o(out);
            ASSERT_EQ(o.status, VARNELO_ARCHIVE_OK);
            for (uint32_t i = 0; i < 2; ++i) {
                VarneloRecord before, after;
                varnelo_archive_record(a.archive, i, &before);
                varnelo_archive_record(o.archive, i, &after);
                // Room for one block more than the record holds, so a cut-short record that gained
                // bytes reads longer and differs.
                Bytes was(before.held + 16), now(after.held + 16);
                size_t n = 0;
                ASSERT_EQ(varnelo_archive_read(a.archive, i, 0, was.data(), was.size(), &n), VARNELO_ARCHIVE_OK);
                was.resize(n);
                ASSERT_EQ(varnelo_archive_read(o.archive, i, 0, now.data(), now.size(), &n), VARNELO_ARCHIVE_OK);
                now.resize(n);
                if (i == c.other) {
                    EXPECT_TRUE(now == fresh) << "the changed record reads " << now.size() << " bytes";
                } else {
                    // The length held and the cut-short state are compared as well as the bytes,
                    // since lengthening the file would show in them first.
                    EXPECT_EQ(after.held, before.held);
                    EXPECT_EQ(after.check, VARNELO_RECORD_CUT_SHORT);
                    EXPECT_TRUE(now == was);
                }
            }
            const auto was = ThroughThePlugin(file), now = ThroughThePlugin(out);
            // The plug-in may not deliver the cut-short record at all. What counts is that it
            // treats the record in the same way before and after, so presence is compared first
            // and data only when both maps have it.
            EXPECT_TRUE(was.count(static_cast<uint32_t>(c.cut)) == now.count(static_cast<uint32_t>(c.cut)));
            if (was.count(static_cast<uint32_t>(c.cut)) > 0 && now.count(static_cast<uint32_t>(c.cut)) > 0) {
                EXPECT_TRUE(now.at(static_cast<uint32_t>(c.cut)) == was.at(static_cast<uint32_t>(c.cut)));
            }
        }
    }
}

// Converting the form: every record reads the same, in the other form.
TEST(RepackConvert, EveryRecordReadsTheSame) {
    for (const bool enciphered : {false, true}) {
        for (const Hostile &h : HostileContainers()) {
            SCOPED_TRACE(std::string(h.name) + (enciphered ? ", enciphered to plain" : ", plain to enciphered"));
            const Bytes file = Build(h, enciphered);
            Open a(file);
            ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
            auto raw = repack::RawMemory(file.data(), file.size());
            repack::Manifest m;
            std::string why;
            ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why));
            if (std::string(h.name) == "cut short and outside") {
                // Whole blocks would give the cut-short record zeros it never
                // held; the plain form, the piece of a block past its whole
                // blocks.
                std::string reason;
                // Record 2 is CUT. Going from plain to enciphered, its 1999 bytes would be filled
                // up to 2000 with a zero. The other way, the 7 bytes past its 125 whole blocks
                // would become readable. Either would change its length, so the pack is refused
                // and gives nothing.
                EXPECT_TRUE(PackFromContainer(file, a.archive, m, Unchanged(m), !enciphered, &reason).empty());
                EXPECT_EQ(reason, enciphered
                                      ? "the container cannot be stored plain: record 2 is cut short at 2000 bytes, "
                                        "and the 7 stored bytes past its last whole block would become its own"
                                      : "the container cannot be stored enciphered: record 2 is cut short at 1999 "
                                        "bytes, and whole blocks would lengthen it with zeros");
                continue;
            }
            const Bytes out = PackFromContainer(file, a.archive, m, Unchanged(m), !enciphered);
            Open o(out);
            ASSERT_EQ(o.status, VARNELO_ARCHIVE_OK);
            VarneloArchiveInfo info;
            varnelo_archive_info(o.archive, &info);
            // The form must really have changed; a pack that kept the old form would pass all the
            // comparisons below.
            EXPECT_EQ(info.enciphered, enciphered ? 0u : 1u);
            for (uint32_t i = 0; i < m.records.size(); ++i) {
                VarneloRecord before, after;
                varnelo_archive_record(a.archive, i, &before);
                varnelo_archive_record(o.archive, i, &after);
                // Both buffers have the old length, so a record that became longer would be cut to
                // match here. The comparison of `held` below catches that case.
                Bytes was(before.held), now(before.held);
                size_t n1 = 0, n2 = 0;
                varnelo_archive_read(a.archive, i, 0, was.data(), was.size(), &n1);
                varnelo_archive_read(o.archive, i, 0, now.data(), now.size(), &n2);
                EXPECT_EQ(n2, n1) << "record " << i;
                EXPECT_EQ(after.held, before.held) << "record " << i;
                EXPECT_TRUE(now == was) << "record " << i;
            }
        }
    }
}

#ifndef _WIN32
// A sparse container whose trailing bytes cross 4 GiB: replacing an item
// moves what follows it, holes stay holes, and a move that would put a
// record past 4 GiB is refused, naming it, before anything is written.
TEST(RepackReplace, SparseContainerPastFourGiB) {
    TempDir dir;
    ContainerBuilder b(true);
    b.align_items(4096);
    b.add(Item("FIRST", "f", Pattern(5000, 1)));
    b.add(Item("SECOND", "s", Pattern(3000, 2)));
    const std::string path = dir.file("sparse.img");
    b.write(path);
    // 1 MiB past 4 GiB, so offsets in the trailing bytes no longer fit in 32 bits.
    const uint64_t big = (uint64_t{1} << 32) + (1u << 20);
    // Lengthening the file this way leaves a hole that reads as zeros, so the test needs hardly
    // any disk space.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(big)), 0);

    VarneloArchive *archive = nullptr;
    ASSERT_EQ(varnelo_archive_open(path.c_str(), &archive, nullptr), VARNELO_ARCHIVE_OK);
    std::string why;
    auto raw = repack::RawFile(path.c_str(), &why);
    ASSERT_NE(raw, nullptr) << why;
    repack::Manifest m;
    ASSERT_TRUE(repack::Describe(archive, *raw, &m, &why));
    // The whole hole up to the file's end is described as part of the last gap, and the gap's
    // 64-bit offset and length reach past 4 GiB.
    ASSERT_EQ(m.gaps.back().offset + m.gaps.back().length, big);

    const Bytes fresh = Pattern(9000, 9);
    auto items = Unchanged(m);
    // Enciphered, FIRST grows from 5008 to 9008 stored bytes. That is 4000 more, rounded up to one
    // grain of 4096, which is the shift expected below.
    items[0] = repack::ItemSource{repack::ItemSource::kMemory, true, fresh.size(), "", fresh.data()};
    const std::string out = dir.file("out.img");
    VarneloWriter *w = nullptr;
    ASSERT_EQ(varnelo_writer_create(out.c_str(), VARNELO_WRITE_ENCIPHERED, &w), VARNELO_ARCHIVE_OK);
    int32_t status = 0;
    ASSERT_TRUE(repack::Pack(m, items, repack::GapSource{raw.get(), true}, archive, true, w, &status, &why)) << why;
    varnelo_writer_free(w);
    struct stat st;
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), big + 4096) << "shifted by 4096, the grain";
    // st_blocks counts units of 512 bytes. Less than 16 MiB taken on disk for a file of more than
    // 4 GiB shows that the zeros were skipped and not written.
    EXPECT_LT(static_cast<uint64_t>(st.st_blocks) * 512, uint64_t{16} << 20) << "the zeros are holes";
    VarneloArchive *after = nullptr;
    ASSERT_EQ(varnelo_archive_open(out.c_str(), &after, nullptr), VARNELO_ARCHIVE_OK);
    Bytes second(3000);
    size_t n = 0;
    ASSERT_EQ(varnelo_archive_read(after, 1, 0, second.data(), second.size(), &n), VARNELO_ARCHIVE_OK);
    EXPECT_TRUE(second == Pattern(3000, 2));
    varnelo_archive_close(after);

    // A record placed one grain below 4 GiB cannot move up by a grain.
    m.records[1].offset = 0xFFFFF000;
    const std::string refused = dir.file("refused.img");
    ASSERT_EQ(varnelo_writer_create(refused.c_str(), VARNELO_WRITE_ENCIPHERED, &w), VARNELO_ARCHIVE_OK);
    // Record 1's bytes are given from memory and not marked as changed, so it is only the growth
    // of record 0 that pushes it over the limit.
    items[1] = repack::ItemSource{repack::ItemSource::kMemory, false, 3000, "", second.data()};
    EXPECT_FALSE(repack::Pack(m, items, repack::GapSource{raw.get(), true}, archive, true, w, &status, &why));
    // The status tells a limit apart from a fault in the manifest, and the message is matched in
    // part, up to the reason.
    EXPECT_EQ(status, VARNELO_ARCHIVE_E_LIMIT);
    EXPECT_NE(why.find("record 1 (\"SECOND\" \"s\"): its data would end at byte 4294970304, past the first 4 GiB"),
              std::string::npos)
        << why;
    varnelo_writer_free(w);
    // Looked at after the writer is freed: a refused pack must leave neither the target file nor,
    // as counted below, a temporary file in the folder.
    EXPECT_FALSE(fs::exists(refused));
    varnelo_archive_close(archive);
    size_t leftovers = 0;
    for (const auto &entry : fs::directory_iterator(dir.path())) leftovers += entry.path().extension() == ".tmp";
    EXPECT_EQ(leftovers, 0u);
}
#endif

// A change that would alter what an unchanged record reads is refused
// before anything is written: the item table's new bytes under a record
// that lies over them, or a table inside the header in the other form
// (whose first records' bytes the header's, in that form, would replace).
TEST(RepackRefuse, ChangesThatWouldAlterAnUnchangedRecord) {
    // `to` differs from `enciphered` in the cases that convert, and there `change` is -1: the
    // other form alone is what would alter a record.
    struct Case {
        const char *name;
        bool enciphered;   // the container's form
        bool to;           // the form packed into
        int change;        // the record changed, or -1
        std::function<void(ContainerBuilder &)> build;
        const char *message;
    };
    const Case cases[] = {
        {"a record over the table where a changed record's fields lie", false, false, 1,
         [](ContainerBuilder &b) {
             // OVER reads bytes 8 to 1407. Record 1 starts at 200 + 1024 = 1224 and has its
             // lengths and offset at 1260 to 1271, so replacing record 1 would change bytes that
             // OVER reads.
             b.table_at(200);
             ItemDesc over = Item("OVER", "t", {});
             over.offset = 8;
             over.store = false;
             over.storelen = over.filelen = 1400; // past record 1's lengths and offset, at 200 + 1024 + 36
             b.add(over);
             b.add(Item("NEXT", "n", Pattern(33, 4)));
         },
         "record 1 cannot change: record 0 lies over the item table where record 1's lengths and offset would "
         "change"},
        {"the same, enciphered", true, true, 1,
         [](ContainerBuilder &b) {
             // The table at 208 and the record at 16 both lie on the 16-byte grid here. Record 1's
             // lengths and offset are at 1268 to 1279, inside the bytes 16 to 1415 that OVER
             // reads.
             b.table_at(208);
             ItemDesc over = Item("OVER", "t", {});
             over.offset = 16;
             over.store = false;
             over.storelen = over.filelen = 1400;
             b.add(over);
             b.add(Item("NEXT", "n", Pattern(33, 4)));
         },
         "record 1 cannot change: record 0 lies over the item table where record 1's lengths and offset would "
         "change"},
        {"a table inside the header, stored enciphered", false, true, -1,
         [](ContainerBuilder &b) {
             // The header takes 80 bytes, so a table at 64 shares its first 16 bytes with it. In
             // the same form that can be kept; in the other form those 16 bytes cannot serve both
             // the header and the first record.
             b.table_at(64);
             b.add(Item("A", "a", Pattern(40, 5)));
         },
         "the container cannot be stored enciphered: the item table starts inside the header (at 64), and the "
         "header's bytes there would read otherwise in the records"},
        {"a table inside the header, stored plain", true, false, -1,
         [](ContainerBuilder &b) {
             b.table_at(64);
             b.add(Item("A", "a", Pattern(40, 5)));
         },
         "the container cannot be stored plain: the item table starts inside the header (at 64), and the "
         "header's bytes there would read otherwise in the records"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ContainerBuilder b(c.enciphered);
        c.build(b);
        const Bytes file = b.bytes();
        Open a(file);
        ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
        auto raw = repack::RawMemory(file.data(), file.size());
        repack::Manifest m;
        std::string why;
        ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
        auto items = Unchanged(m);
        const Bytes fresh = Pattern(50, 0x77);
        // Without a changed record the sources stay as they are, and -1 must not be used as an
        // index.
        if (c.change >= 0)
            items[static_cast<size_t>(c.change)] =
                repack::ItemSource{repack::ItemSource::kMemory, true, fresh.size(), "", fresh.data()};
        EXPECT_TRUE(PackFromContainer(file, a.archive, m, items, c.to, &why).empty());
        // The whole message is compared, so the record numbers and the table's offset in it have
        // to be right too.
        EXPECT_EQ(why, c.message);
    }
    // A change elsewhere leaves the record over the table as it reads.
    ContainerBuilder b(false);
    // Here OVER ends at byte 407 and record 1's fields start at 1260. The part of the table under
    // OVER belongs to its own record, which does not change, so replacing record 1 is allowed.
    b.table_at(200);
    ItemDesc over = Item("OVER", "t", {});
    over.offset = 8;
    over.store = false;
    over.storelen = over.filelen = 400;
    b.add(over);
    b.add(Item("NEXT", "n", Pattern(33, 4)));
    const Bytes file = b.bytes();
    Open a(file);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
    auto items = Unchanged(m);
    const Bytes fresh = Pattern(50, 0x77);
    items[1] = repack::ItemSource{repack::ItemSource::kMemory, true, fresh.size(), "", fresh.data()};
    const Bytes out = PackFromContainer(file, a.archive, m, items, false);
    Open o(out);
    ASSERT_EQ(o.status, VARNELO_ARCHIVE_OK);
    Bytes was(400), now(400);
    size_t n = 0;
    ASSERT_EQ(varnelo_archive_read(a.archive, 0, 0, was.data(), was.size(), &n), VARNELO_ARCHIVE_OK);
    ASSERT_EQ(varnelo_archive_read(o.archive, 0, 0, now.data(), now.size(), &n), VARNELO_ARCHIVE_OK);
    EXPECT_TRUE(now == was);
}

// ---- The manifest ----

std::string SampleManifest() {
    ContainerBuilder b(true);
    b.add(Item("A", "a", Pattern(21, 1)));
    b.add(Item("B", "b", Pattern(32, 2)));
    Bytes file = b.bytes();
    file.resize(file.size() + 10, 0);
    Open a(file);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    EXPECT_TRUE(repack::Describe(a.archive, *raw, &m, &why));
    return repack::ManifestText(m);
}

std::string Replaced(std::string text, const std::string &from, const std::string &to) {
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// The manifest's records as text: tags of every kind (escapes, NULs, bytes
// that are no UTF-8, trailing spaces) and the uninterpreted record bytes
// come back byte for byte, plain and enciphered; the same manifest in
// 1.2.0's form (each record's 1024 bytes whole, as its unpack wrote them)
// reads as the same, from a text and from a file; and a tag edited in the
// text renames the record, nothing else changing.
TEST(RepackManifest, RecordsAsTextRoundTripAndRename) {
    const std::vector<varnelo::testing::NameCase> cases = varnelo::testing::HostileNameCases();
    for (const bool enciphered : {false, true}) {
        SCOPED_TRACE(enciphered ? "enciphered" : "plain");
        ContainerBuilder b(enciphered);
        for (size_t i = 0; i < cases.size(); ++i)
            b.add(Item(cases[i].main, cases[i].sub, Pattern(3 + 7 * i, static_cast<uint8_t>(i))));
        // Sets bytes of the first four records that carry no meaning for the reader, from the very
        // first one (byte 0) to the last (1023). Record 4 is left alone, to show below that a
        // record without such bytes has no "extra" in the text.
        b.record_byte(0, 0, 0xA5).record_byte(1, 33, 1).record_byte(2, 1023, 0xFF).record_byte(3, 7, 0x80);
        const Bytes file = b.bytes();
        EXPECT_TRUE(TripThroughParts(file) == file);

        Open a(file);
        ASSERT_EQ(a.status, VARNELO_ARCHIVE_OK);
        auto raw = repack::RawMemory(file.data(), file.size());
        repack::Manifest m;
        std::string why;
        ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
        const std::string text = repack::ManifestText(m);
        EXPECT_NE(text.find("\"maintype\": \"NOTE\", \"subtype\": \"intro\""), std::string::npos);
        EXPECT_NE(text.find("\"maintype\": \"MEADOW\\\\x20\\\\x20\""), std::string::npos) << "trailing spaces escaped";
        // Three layers of escapes: the source's four backslashes are two in the manifest, JSON
        // reads those as one, and the tag's own rule then turns \0 into a NUL. The tag is the
        // three bytes A, NUL, B.
        EXPECT_NE(text.find("\"maintype\": \"A\\\\0B\", \"subtype\": \"\\\\0\\\\0c\""), std::string::npos);
        EXPECT_NE(text.find("\"extra\": \"a5000000"), std::string::npos);
        EXPECT_EQ(text.find("\"extra\"", text.find("{\"index\": 4,")), std::string::npos)
            << "no extra for a record whose uninterpreted bytes are zeros";

        std::string old = text;
        for (size_t i = m.records.size(); i-- > 0;) {
            uint8_t record[VARNELO_ITEM_RECORD_SIZE];
            ASSERT_TRUE(m.bytes->Get(static_cast<uint32_t>(i), record, &why)) << why;
            // Cuts out the fields from "maintype" up to the brace that closes the entry. The
            // search for the brace starts at "offset", which comes after the tags, so a brace
            // inside a tag cannot end the cut too early.
            const size_t from = old.find("\"maintype\": ", old.find("{\"index\": " + std::to_string(i) + ","));
            const size_t to = old.find('}', old.find("\"offset\": ", from));
            std::string hex;
            // The high half of the byte comes first, so 0xA5 is written as a5. The 1024 bytes make
            // 2048 digits.
            for (const uint8_t byte : record) hex += "0123456789abcdef"[byte >> 4], hex += "0123456789abcdef"[byte & 15];
            old.replace(from, to - from, "\"record\": \"" + hex + "\"");
        }
        // Shows that every entry was rewritten; one left in the newer form would make the test
        // pass without trying the older one there.
        ASSERT_EQ(old.find("\"maintype\""), std::string::npos);
        repack::Manifest back, read;
        bool unreadable = true;
        ASSERT_TRUE(repack::ParseManifest(old, &back, &why)) << why;
        EXPECT_TRUE(repack::ManifestText(back) == text);
        ASSERT_TRUE(repack::ReadManifest(repack::RawMemory(old.data(), old.size()), &read, &why, &unreadable)) << why;
        EXPECT_TRUE(repack::ManifestText(read) == text);
        // The manifest read from the older form is also packed, which checks that its record bytes
        // are complete and not only that its text looks the same.
        EXPECT_TRUE(PackFromContainer(file, a.archive, read, Unchanged(read), enciphered) == file);

        // Record 0's tags edited: NOTE.intro becomes "NEW\x01".intro.
        repack::Manifest renamed;
        ASSERT_TRUE(repack::ParseManifest(Replaced(text, "\"maintype\": \"NOTE\"", "\"maintype\": \"NEW\\\\x01\""),
                                          &renamed, &why))
            << why;
        const Bytes packed = PackFromContainer(file, a.archive, renamed, Unchanged(renamed), enciphered);
        Open p(packed);
        ASSERT_EQ(p.status, VARNELO_ARCHIVE_OK);
        ASSERT_EQ(packed.size(), file.size());
        for (uint32_t i = 0; i < m.records.size(); ++i) {
            uint8_t was[VARNELO_ITEM_RECORD_SIZE], now[VARNELO_ITEM_RECORD_SIZE];
            ASSERT_EQ(varnelo_archive_record_bytes(a.archive, i, was), VARNELO_ARCHIVE_OK);
            ASSERT_EQ(varnelo_archive_record_bytes(p.archive, i, now), VARNELO_ARCHIVE_OK);
            // The tag's whole field is replaced, so the four bytes after NEW and 0x01 must be NULs
            // and nothing of the old name may stay behind.
            if (i == 0) std::memcpy(was + VARNELO_ITEM_MAINTYPE_AT, "NEW\x01\0\0\0\0", VARNELO_MAINTYPE_SIZE);
            EXPECT_EQ(std::memcmp(was, now, sizeof was), 0) << i;
        }
        // Only a plain table can be checked in the file itself: record 0 starts at the offset
        // given in the header, and exactly eight bytes there may differ. Enciphered, the stored
        // bytes of the table are not the record's own, so the check above through the archive has
        // to do.
        if (!enciphered) {
            Bytes want = file;
            std::memcpy(want.data() + repack::LoadLe32(file.data() + VARNELO_HEADER_ITEMOFFSET_AT) + VARNELO_ITEM_MAINTYPE_AT, "NEW\x01\0\0\0\0", 8);
            EXPECT_TRUE(packed == want);
        }
    }
}


TEST(RepackManifest, FaultsAreToldByLineAndField) {
    const std::string good = SampleManifest();
    repack::Manifest m;
    std::string why;
    // Parsing the good text first proves that each case below fails because of its edit alone. It
    // also gives the file size and the offsets that some expected messages contain.
    ASSERT_TRUE(repack::ParseManifest(good, &m, &why)) << why;
    struct Case {
        const char *name;
        std::string text;
        std::string message;
    };
    // These strings are made before the loop, because the loop parses into the same `m` and may
    // change it.
    const std::string end = std::to_string(m.filesize);
    const std::string size = "\"size\": " + end + ",";
    // Record 0 in 1.2.0's form: its 1024 bytes whole, as `hex`.
    auto whole = [&good](const std::string &hex) {
        // Replaces everything from "maintype" to the closing brace. The case that uses it passes
        // 2046 zeros and "zz", so the length of 2048 digits is right and only the wrong digit can
        // be at fault.
        std::string text = good;
        const size_t from = text.find("\"maintype\": \"A\"");
        text.replace(from, text.find('}', from) - from, "\"record\": \"" + hex + "\"");
        return text;
    };
    const Case cases[] = {
        {"empty", "", "1: the manifest ends where a value is needed"},
        {"cut off", good.substr(0, good.find("\"file\": \"B.b\"") + 11), "14: a string is not closed"},
        {"text after", good + "x", ": text after the end of the manifest"},
        {"format", Replaced(good, "varnelo unpack", "zip"), "2: format: \"varnelo unpack\" is needed"},
        {"version", Replaced(good, "\"version\": 1", "\"version\": 2"), "3: version: 2 is not known"},
        {"form", Replaced(good, "\"enciphered\"", "\"secret\""), "4: form: \"plain\" or \"enciphered\" is needed"},
        {"negative size", Replaced(good, "\"size\": 2", "\"size\": -2"), "5: size: a whole number from 0 to"},
        {"short header", Replaced(good, "\"header\": \"49", "\"header\": \""), "6: header: 160 hex digits are needed, not 158"},
        {"no signature", Replaced(good, "\"header\": \"49", "\"header\": \"48"), "6: header: it does not begin with the signature"},
        {"side name", Replaced(good, "\"file\": \"varnelo.side.bin\"", "\"file\": \"x\""), "7: side.file: \"varnelo.side.bin\" is needed"},
        {"gap past the side file", Replaced(good, "\"at\": 0", "\"at\": 5"), "9: gaps[0].at: the gap ends past the side file's size"},
        {"index", Replaced(good, "{\"index\": 1,", "{\"index\": 7,"), "14: records[1].index: 7, but it is record 1"},
        {"file with a folder", Replaced(good, "\"file\": \"A.a\"", "\"file\": \"../A.a\""), "12: records[0].file: a plain file name"},
        {"file twice", Replaced(good, "\"file\": \"B.b\"", "\"file\": \"a.A\""), "14: records[1].file: record 0 has this file too"},
        {"size too large", Replaced(good, "\"size\": 21,", "\"size\": 4294967296,"), "12: records[0].size: a whole number from 0 to 4294967295"},
        {"tail", Replaced(good, "\"tail\": \"", "\"tail\": \"00"), "12: records[0].tail: 12 bytes, but the last block of 21 bytes leaves 11"},
        {"record bytes", whole(std::string(2046, '0') + "zz"),
         "13: records[0].record: 'z' is not a hex digit"},
        {"record bytes with tags", Replaced(good, "\"subtype\": \"a\",", "\"record\": \"\", \"subtype\": \"a\","),
         "13: records[0].maintype: unknown field"},
        {"tag escape", Replaced(good, "\"maintype\": \"A\"", "\"maintype\": \"A\\\\q\""),
         "13: records[0].maintype: unknown escape \\q in a tag (use \\0, \\\\ or \\xNN)"},
        {"tag \\x", Replaced(good, "\"subtype\": \"b\"", "\"subtype\": \"\\\\x4\""),
         "15: records[1].subtype: \\x in a tag needs two hex digits"},
        {"tag too long", Replaced(good, "\"maintype\": \"A\"", "\"maintype\": \"ABCDEFGHI\""),
         "13: records[0].maintype: the tag 'ABCDEFGHI' is longer than 8 bytes"},
        {"tag not text", Replaced(good, "\"subtype\": \"a\"", "\"subtype\": 7"), "13: records[0].subtype: a string is needed"},
        {"filelen", Replaced(good, "\"filelen\": 21", "\"filelen\": 4294967296"),
         "13: records[0].filelen: a whole number from 0 to 4294967295 is needed"},
        {"offset missing", Replaced(good, ", \"offset\": " + std::to_string(m.records[1].offset), ""), "14: records[1].offset: missing"},
        {"extra too short", Replaced(good, "\"storelen\": 21", "\"extra\": \"00\", \"storelen\": 21"),
         "13: records[0].extra: 1976 hex digits are needed, not 2"},
        {"extra not hex", Replaced(good, "\"storelen\": 21", "\"extra\": \"" + std::string(1975, '0') + "g\", \"storelen\": 21"),
         "13: records[0].extra: 'g' is not a hex digit"},
        {"unknown field", Replaced(good, "\"note\": \"\",", "\"note\": \"\", \"colour\": 1,"), "12: records[0].colour: unknown field"},
        {"missing field", Replaced(good, "\"xxh64\"", "\"xxh65\""), "12: records[0].xxh65: unknown field"},
        {"duplicate field", Replaced(good, "\"version\": 1,", "\"version\": 1, \"version\": 1,"), "3: the field \"version\" is given twice"},
        {"size past what the parts cover", Replaced(good, size, "\"size\": 4398046511104,"),
         "5: size: 4398046511104, but the header, the item table, the records and the gaps end at byte " + end},
        {"size of 2^60", Replaced(good, size, "\"size\": 1152921504606846976,"),
         "5: size: 1152921504606846976, but the header, the item table, the records and the gaps end at byte " + end},
        {"record size its fields do not hold", Replaced(good, "\"size\": 21,", "\"size\": 101,"),
         "12: records[0].size: 101, but its storelen 21, filelen 21 and offset " + std::to_string(m.records[0].offset) +
             " hold 21 bytes of a container of " + end},
        {"record size short of what its fields hold", Replaced(good, "\"size\": 32,", "\"size\": 16,"),
         "14: records[1].size: 16, but its storelen 32, filelen 32 and offset " + std::to_string(m.records[1].offset) +
             " hold 32 bytes of a container of " + end},
    };
    // Two edits with their numbers: the extra "00" makes the tail 12 bytes, while 21 bytes leave
    // 32 - 21 = 11 in their last block; a record size of 16 is refused because the record's own
    // lengths and offset give 32.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string reason;
        EXPECT_FALSE(repack::ParseManifest(c.text, &m, &reason));
        // Matched in part, since some expected messages leave out the line number or the end of
        // the sentence.
        EXPECT_NE(reason.find(c.message), std::string::npos) << reason;
        // Read from a file, the same fault in the same words.
        std::string from_file;
        // Starts as true, so the check below passes only if the reader clears it: a bad manifest
        // is not an unreadable file.
        bool unreadable = true;
        EXPECT_FALSE(repack::ReadManifest(repack::RawMemory(c.text.data(), c.text.size()), &m, &from_file, &unreadable));
        EXPECT_FALSE(unreadable);
        EXPECT_EQ(from_file, reason);
    }
}

// A file that cannot be read past its first bytes.
class BrokenFile : public repack::RawSource {
  public:
    explicit BrokenFile(std::string text) : text_(std::move(text)) {}
    // Claims 1 MiB, more than the text holds, so a reader that goes by the size asks for bytes
    // past the text and meets the failure.
    uint64_t Size() const override { return 1 << 20; }
    // A read that starts inside the text succeeds and may deliver less than was asked for; only
    // one that starts at its end or later fails. The failure therefore comes after a part of the
    // manifest has already been parsed.
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *why) override {
        if (position >= text_.size()) {
            *why = "Input/output error";
            return false;
        }
        *got = std::min<size_t>(length, text_.size() - position);
        std::memcpy(buffer, text_.data() + position, *got);
        return true;
    }

  private:
    std::string text_;
};

// A file that delivers a few bytes a call, so that every value of a
// manifest read from it lies across the parser's pieces.
class Trickle : public repack::RawSource {
  public:
    explicit Trickle(std::string text) : text_(std::move(text)) {}
    uint64_t Size() const override { return text_.size(); }
    // Gives at most 7 bytes however many are asked for, so the reader has to go on after a short
    // read. At the end it gives 0 bytes and still succeeds, which is the end of the file and not
    // an error.
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *) override {
        *got = position >= text_.size() ? 0 : std::min<size_t>({length, text_.size() - position, 7});
        std::memcpy(buffer, text_.data() + position, *got);
        return true;
    }

  private:
    std::string text_;
};

// Damaged manifests (bytes changed, dropped, doubled, cut off) read the same
// from a text and from a file read a few bytes at a time: the same verdict,
// the same message, the same manifest.
TEST(RepackManifest, TextAndFileReadersAgreeOnDamagedManifests) {
    const std::string good = SampleManifest();
    // A fixed start value, so each run makes the same 3000 texts and a failure can be repeated.
    uint64_t state = 0x9E3779B97F4A7C15ull;
    auto next = [&state](uint64_t below) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        // Takes the upper bits, because the low bits of a generator like this, counting modulo 2
        // to the 64th, repeat after short periods. `below` must not be 0.
        return (state >> 33) % below;
    };
    // Mostly characters that mean something in a manifest: brackets, quotes, digits, escapes and
    // the letters of true and null. The change below leaves out the string's closing NUL by
    // drawing from sizeof - 1.
    const char kBytes[] = "{}[]:,\"\\0123456789abcdefu -.eE\ntrnl";
    size_t accepted = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text = good;
        // One to three changes a round. Each is drawn for the text as the one before left it, so
        // positions always lie inside the current text.
        for (uint64_t k = 0, n = 1 + next(3); k < n; ++k) {
            const size_t at = static_cast<size_t>(next(text.size()));
            switch (next(4)) {
            case 0: text[at] = kBytes[next(sizeof kBytes - 1)]; break;
            case 1: text.erase(at, 1 + next(4)); break;
            case 2: text.insert(at, text.substr(at, 1 + next(8))); break;
            default: text.resize(at); break;
            }
            // A cut at position 0 or an erase can leave nothing, and then the next draw would have
            // a range of 0. The empty text is still tried.
            if (text.empty()) break;
        }
        SCOPED_TRACE(text);
        repack::Manifest a, b;
        std::string why_a, why_b;
        bool unreadable = true;
        const bool ok_a = repack::ParseManifest(text, &a, &why_a);
        const bool ok_b = repack::ReadManifest(std::make_shared<Trickle>(text), &b, &why_b, &unreadable);
        // Fatal, so the run stops at the first text on which the two readers differ; the trace
        // above shows that text.
        ASSERT_EQ(ok_a, ok_b);
        EXPECT_FALSE(unreadable);
        ASSERT_EQ(why_a, why_b);
        if (ok_a) {
            ++accepted;
            EXPECT_EQ(repack::ManifestText(a), repack::ManifestText(b));
        }
    }
    // Without an accepted text the comparison of the two manifests would not have run even once.
    EXPECT_GT(accepted, 0u) << "some damage leaves a manifest that reads";
}

// Read from a file in pieces, a manifest gives what its text gives: entries
// that straddle two pieces, and digits written with an escape. Digits that
// change in the file afterwards are noticed when their record is asked for,
// and a file that cannot be read is told as such.
TEST(RepackManifest, ReadFromAFileInPieces) {
    ContainerBuilder b(false);
    for (int i = 0; i < 600; ++i) {
        b.add(Item("M" + std::to_string(i), "s", Pattern(5 + i % 40, static_cast<uint8_t>(i))));
        // The value is from 1 to 200 and so not 0, which gives each of the 600 records its 1976
        // digits of "extra".
        b.record_byte(static_cast<size_t>(i), 1000, static_cast<uint8_t>(1 + i % 200)); // an extra byte
    }
    const Bytes file = b.bytes();
    Open a(file);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    ASSERT_TRUE(repack::Describe(a.archive, *raw, &m, &why)) << why;
    const std::string text = repack::ManifestText(m);
    // 600 times 1976 digits are 1185600 characters, already more than the 1048576 of one piece, so
    // entries do get split.
    ASSERT_GT(text.size(), size_t{1} << 20) << "more than one piece";
    // Ten characters take the position past the key, the colon, the space and the opening quote to
    // the first digit.
    const size_t first = text.find("\"extra\": \"") + 10;
    std::string escaped = text;
    char escape[8];
    std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(text[first]));
    escaped.replace(first, 1, escape);
    for (const std::string *t : {&text, static_cast<const std::string *>(&escaped)}) {
        SCOPED_TRACE(t == &text ? "as written" : "with an escape");
        repack::Manifest back;
        bool unreadable = true;
        ASSERT_TRUE(repack::ReadManifest(repack::RawMemory(t->data(), t->size()), &back, &why, &unreadable)) << why;
        EXPECT_FALSE(unreadable);
        // Both texts must give the text as first written, so the escape is not kept.
        EXPECT_TRUE(repack::ManifestText(back) == text);
    }

    std::string changing = text;
    repack::Manifest back;
    bool unreadable = true;
    // The source reads from this string's own buffer, so the edit below changes the file under a
    // manifest that is already parsed.
    ASSERT_TRUE(repack::ReadManifest(repack::RawMemory(changing.data(), changing.size()), &back, &why, &unreadable));
    const size_t second = changing.find("\"extra\": \"", first) + 10;
    // One hex digit is swapped for another in place. The length and the syntax stay right, so only
    // a comparison with what was read the first time can notice it.
    changing[second] = changing[second] == '0' ? '1' : '0';
    uint8_t record[1024];
    // Record 0 was not touched and still comes back. Record 1 fails only when it is asked for,
    // which shows that its digits are read from the file again at that point.
    EXPECT_TRUE(back.bytes->Get(0, record, &why)) << why;
    EXPECT_FALSE(back.bytes->Get(1, record, &why));
    EXPECT_EQ(why, "the manifest changed while it was read (records[1].extra)");

    // The text stops after 5000 bytes and the next read fails. The flag must now be true and the
    // reason must be the source's own words, without a line or a field, since nothing is wrong
    // with the manifest's text.
    EXPECT_FALSE(repack::ReadManifest(std::make_shared<BrokenFile>(text.substr(0, 5000)), &back, &why, &unreadable));
    EXPECT_TRUE(unreadable);
    EXPECT_EQ(why, "Input/output error");
}

} // namespace
