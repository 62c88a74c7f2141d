// The layout of varnelo_writer_edit against the repack logic's rule and the
// records it must keep: an add moves what its table grows into by the
// growth rounded up to repack's shift grain, and places its data on that
// grain; and the edits that would change what another record reads are
// refused with the record named, nothing handed to the writer's output.
#include <gtest/gtest.h>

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
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 9));
    return b;
}

struct Edited {
    int32_t status = -1;
    std::string message;
    VarneloEditResult result = VARNELO_EDIT_RESULT_INIT;
    Bytes bytes;
};

Edited Edit(const Bytes &file, VarneloEdit edit) {
    Edited out;
    VarneloArchive *a = nullptr;
    EXPECT_EQ(varnelo_archive_open_memory(file.data(), file.size(), &a, nullptr), VARNELO_ARCHIVE_OK);
    VarneloArchiveInfo info;
    varnelo_archive_info(a, &info);
    VarneloWriter *w = nullptr;
    varnelo_writer_create_sink(&Collect, &out.bytes, info.enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w);
    out.status = varnelo_writer_edit(w, a, &edit, &out.result);
    if (out.status == VARNELO_ARCHIVE_OK) out.status = varnelo_writer_finish(w);
    out.message = varnelo_writer_message(w);
    varnelo_writer_free(w);
    varnelo_archive_close(a);
    return out;
}

VarneloEdit Add(const Bytes &data) {
    VarneloEdit e = VARNELO_EDIT_INIT;
    e.kind = VARNELO_EDIT_ADD;
    std::memcpy(e.maintype, "NEW", 3);
    e.data.source = VARNELO_SOURCE_MEMORY;
    e.data.data = data.data();
    e.data.size = data.size();
    return e;
}

uint64_t Grain(const Bytes &file) {
    VarneloArchive *a = nullptr;
    varnelo_archive_open_memory(file.data(), file.size(), &a, nullptr);
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    EXPECT_TRUE(repack::Describe(a, *raw, &m, &why)) << why;
    const uint64_t grain = repack::ShiftGrain(m);
    varnelo_archive_close(a);
    return grain;
}

// Offsets of several grains, packed after the table and aligned: the items
// move by 1024 rounded up to repack's grain exactly when the table's
// growth reaches them, and the new data lies on that grain.
TEST(EditLayout, AddMovesByRepacksGrain) {
    struct Row {
        uint32_t table_at, align;
    } rows[] = {{80, 16}, {80, 512}, {80, 4096}, {80, 65536}, {4096, 4096}, {80, 2048}};
    const Bytes data = Pattern(333, 9);
    for (const bool enciphered : {false, true}) {
        for (const Row &row : rows) {
            SCOPED_TRACE(std::string(enciphered ? "enciphered" : "plain") + ", table at " + std::to_string(row.table_at) +
                         ", align " + std::to_string(row.align));
            ContainerBuilder b(enciphered);
            b.table_at(row.table_at).align_items(row.align);
            b.add({"A", "one", Pattern(1000, 1)});
            b.add({"B", "two", Pattern(17, 2)});
            const Bytes file = b.bytes();
            const uint64_t grain = Grain(file);
            const uint64_t end = uint64_t{row.table_at} + 2 * 1024;
            const bool reaches = b.placed(0).offset < end + 1024;
            const Edited e = Edit(file, Add(data));
            ASSERT_EQ(e.status, VARNELO_ARCHIVE_OK) << e.message;
            EXPECT_EQ(e.result.moved, reaches ? (1024 + grain - 1) / grain * grain : 0);
            EXPECT_EQ(e.result.movedcount, reaches ? 2u : 0u);
            EXPECT_EQ(e.result.offset % grain, 0u);
            const uint64_t last = b.placed(1).offset + e.result.moved + (enciphered ? 32 : 17);
            EXPECT_EQ(e.result.offset, (last + grain - 1) / grain * grain);
            EXPECT_EQ(e.result.filesize, e.bytes.size());
        }
    }
}

// Edits that would change what another record reads are refused, naming it.
TEST(EditLayout, RefusesWhatAnotherRecordWouldReadOtherwise) {
    const Bytes data = Pattern(10, 3);
    // A record whose bytes are the header's (it lies at 0).
    ContainerBuilder header(false);
    header.add({"A", "one", Pattern(100, 1)});
    ItemDesc over{"HDR", "all", {}};
    over.offset = 0;
    over.store = false;
    over.storelen = over.filelen = 80;
    header.add(over);
    // A record that lies across the table's end, which an add grows.
    ContainerBuilder across(false);
    across.add({"A", "one", Pattern(100, 1)});
    ItemDesc straddle{"TBL", "end", {}};
    straddle.offset = 80 + 2 * 1024 - 8;
    straddle.store = false;
    straddle.storelen = straddle.filelen = 40;
    across.add(straddle);
    // A record that reads record 0's tags in the table.
    ContainerBuilder tags(true);
    tags.add({"A", "one", Pattern(100, 1)});
    ItemDesc onslot{"SLOT", "zero", {}};
    onslot.offset = 80;
    onslot.store = false;
    onslot.storelen = onslot.filelen = 64;
    tags.add(onslot);
    // A record that reads its own subtype in the table.
    ContainerBuilder own(false);
    own.add({"A", "one", Pattern(100, 1)});
    ItemDesc self{"SELF", "tags", {}};
    self.offset = 80 + 1024 + 16;
    self.store = false;
    self.storelen = self.filelen = 16;
    own.add(self);
    struct Row {
        const char *what;
        Bytes file;
        VarneloEdit edit;
        const char *message;
    } rows[] = {
        {"add over the header", header.bytes(), Add(data),
         "record 1's data lies over the header's item count, which would change"},
        {"remove over the header", header.bytes(), VarneloEdit{},
         "record 1's data lies over the header's item count, which would change"},
        {"add across the table's end", across.bytes(), Add(data),
         "record 1's data lies across the end of the item table, which grows into it"},
        {"rename under a record", tags.bytes(), VarneloEdit{},
         "record 1's data lies over record 0's tags, which would change"},
        {"remove under a record", tags.bytes(), VarneloEdit{},
         "record 1's data lies over the item table where it would change"},
        {"rename over its own tags", own.bytes(), VarneloEdit{},
         "record 1's data lies over its own tags, which would change"},
    };
    rows[1].edit = VARNELO_EDIT_INIT;
    rows[1].edit.kind = VARNELO_EDIT_REMOVE;
    rows[3].edit = VARNELO_EDIT_INIT;
    rows[3].edit.kind = VARNELO_EDIT_RENAME;
    rows[4].edit = VARNELO_EDIT_INIT;
    rows[4].edit.kind = VARNELO_EDIT_REMOVE;
    rows[5].edit = VARNELO_EDIT_INIT;
    rows[5].edit.kind = VARNELO_EDIT_RENAME;
    rows[5].edit.index = 1;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const Edited e = Edit(row.file, row.edit);
        EXPECT_EQ(e.status, VARNELO_ARCHIVE_E_LIMIT);
        EXPECT_EQ(e.message, row.message);
        EXPECT_TRUE(e.bytes.empty());
    }
}

} // namespace
