// Packing a container again (Pack of repack.h): its layout worked out
// (layout.cpp), then every part handed to the archive library's writer from
// its source.
#include "repack/repack.h"

#include <algorithm>
#include <memory>
#include <new>

#include "layout.h"
#include "numbers.h"
#include "stored.h"

namespace varnelo::repack {
namespace {

struct GapReader {
    RawSource *raw;
    uint64_t base;
};

int32_t ReadGap(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *g = static_cast<GapReader *>(context);
    std::string why;
    return g->raw->Read(g->base + position, buffer, length, count, &why) ? 0 : 1;
}

struct ArchiveReader {
    const VarneloArchive *archive;
    uint32_t index;
};

// A kStored source: the record's data as the container stores it, through
// the library's raw container access.
struct StoredReader {
    const VarneloStored *stored;
    uint64_t offset; // the record's data in the container
};

int32_t ReadStored(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    const auto *r = static_cast<StoredReader *>(context);
    return varnelo_stored_read(r->stored, r->offset, position, buffer, length, count) == VARNELO_ARCHIVE_OK ? 0 : 1;
}

int32_t ReadFromArchive(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *r = static_cast<ArchiveReader *>(context);
    return varnelo_archive_read(r->archive, r->index, position, buffer, length, count) == VARNELO_ARCHIVE_OK ? 0
                                                                                                          : 1;
}

// The records' bytes, as the writer asks for them; the first reason a
// record's bytes could not be had.
struct RecordsReader {
    const RecordBytes *bytes;
    std::string why;
};

int32_t ReadRecordBytes(void *context, uint32_t index, uint8_t record[VARNELO_ITEM_RECORD_SIZE]) {
    auto *r = static_cast<RecordsReader *>(context);
    std::string why;
    if (r->bytes->Get(index, record, &why)) return 0;
    if (r->why.empty()) r->why = why;
    return 1;
}

// Hands the container laid out as `layout` to `w`: header, table place, the
// records from their sources at their places, the gaps moved with what lies
// before them, then the finish. Gives the layout's memory back before the
// finish. Returns true; false with the writer's status and reason.
bool WriteLayout(const Manifest &m, const std::vector<ItemSource> &items, const GapSource &gaps,
                 const VarneloArchive *archive, Layout &layout, VarneloWriter *w, int32_t *status, std::string *why) {
    const size_t n = m.records.size();
    const std::vector<Placement> &p = layout.placements;

    auto refuse = [&](int32_t code, const std::string &what) {
        *status = code;
        *why = what.empty() ? std::string(varnelo_archive_strerror(code)) : what;
        return false;
    };
    if (n > 0 && m.bytes == nullptr) return refuse(VARNELO_ARCHIVE_E_ARGUMENT, "the records' bytes are not known");
    RecordsReader records{m.bytes.get(), {}};
    int32_t code = varnelo_writer_set_header(w, m.header);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_set_layout(w, layout.Moved(layout.tableoffset), 1);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_source_records(w, &ReadRecordBytes, &records);
    if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
    std::vector<ArchiveReader> readers(n);
    // Stored sources read the container itself, deciphered when it is enciphered.
    std::unique_ptr<StoredAccess> stored_container;
    std::vector<StoredReader> stored;
    if (std::any_of(items.begin(), items.end(), [](const ItemSource &s) { return s.kind == ItemSource::kStored; })) {
        if (gaps.raw == nullptr || !gaps.from_container)
            return refuse(VARNELO_ARCHIVE_E_ARGUMENT, "stored sources need the container as the gaps' source");
        stored_container.reset(new (std::nothrow) StoredAccess(gaps.raw, m.enciphered, layout.tableoffset));
        if (stored_container == nullptr || !stored_container->ok())
            return refuse(VARNELO_ARCHIVE_E_NO_MEMORY, "out of memory");
        stored.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
        const Placement &q = p[i];
        const ItemSource &src = items[i];
        VarneloWriterItem item{};
        item.placement = VARNELO_PLACE_AT;
        item.offset = q.newoffset;
        item.storelen = q.storelen;
        item.filelen = q.filelen;
        item.size = q.newsize;
        if (q.newsize > 0) {
            switch (src.kind) {
            case ItemSource::kFile:
                item.source = VARNELO_SOURCE_FILE;
                item.path = src.path.c_str();
                break;
            case ItemSource::kArchive:
                readers[i] = ArchiveReader{archive, static_cast<uint32_t>(i)};
                item.source = VARNELO_SOURCE_CALLBACK;
                item.read = &ReadFromArchive;
                item.context = &readers[i];
                break;
            case ItemSource::kStored:
                stored[i] = StoredReader{stored_container->get(), q.offset};
                item.source = VARNELO_SOURCE_CALLBACK;
                item.read = &ReadStored;
                item.context = &stored[i];
                break;
            case ItemSource::kMemory:
                item.source = VARNELO_SOURCE_MEMORY;
                item.data = src.data;
                break;
            case ItemSource::kCallback:
                item.source = VARNELO_SOURCE_CALLBACK;
                item.read = src.read;
                item.context = src.context;
                break;
            }
        }
        if (q.taillength > 0) {
            item.tail = m.records[i].tail;
            item.taillength = q.taillength;
        }
        code = varnelo_writer_add(w, &item, nullptr);
        if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
        if (item.size != q.newsize)
            return refuse(VARNELO_ARCHIVE_E_SOURCE, "'" + src.path + "' changed while the container was packed: it holds " +
                                                        Number(item.size) + " bytes, not " + Number(q.newsize));
    }

    // The gaps, less the bytes a changed record gave up, each piece moved
    // with what lies before it.
    std::vector<std::pair<uint64_t, uint64_t>> given_up; // [start, end) of bytes past a changed region
    for (const Placement &q : p)
        if (q.inplace && q.oldfoot > (m.enciphered ? RoundUp16(q.held) : q.held))
            given_up.push_back({q.offset, q.offset + q.oldfoot});
    std::sort(given_up.begin(), given_up.end());
    struct Piece {
        uint64_t offset, length, source;
    };
    std::vector<Piece> pieces;
    for (const Gap &g : m.gaps) {
        const uint64_t from = gaps.from_container ? g.offset : g.at;
        auto add = [&](uint64_t a, uint64_t b) { pieces.push_back({a, b - a, from + (a - g.offset)}); };
        uint64_t start = g.offset;
        const uint64_t end = g.offset + g.length;
        for (const auto &[a, b] : given_up) {
            if (b <= start || a >= end) continue;
            if (a > start) add(start, a);
            start = std::max(start, b);
        }
        if (start < end) add(start, end);
    }
    std::vector<GapReader> gapreaders; // the writer reads through them until the finish
    gapreaders.reserve(pieces.size());
    for (const Piece &piece : pieces) {
        gapreaders.push_back(GapReader{gaps.raw, piece.source});
        code = varnelo_writer_add_raw(w, layout.Moved(piece.offset), piece.length, &ReadGap, &gapreaders.back());
        if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
    }
    // Zeros under everything up to the end, so that the file is as long as
    // the old one with its shifts.
    code = varnelo_writer_add_raw(w, 0, layout.filesize, nullptr, nullptr);
    if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
    // The layout's own records go before the finish takes room for its own.
    std::vector<Placement>().swap(layout.placements);
    std::vector<Piece>().swap(pieces);
    code = varnelo_writer_finish(w);
    if (code != VARNELO_ARCHIVE_OK) return refuse(code, records.why.empty() ? varnelo_writer_message(w) : records.why);
    return true;
}

} // namespace

bool Pack(const Manifest &m, const std::vector<ItemSource> &items, const GapSource &gaps,
          const VarneloArchive *archive, bool enciphered, VarneloWriter *w, int32_t *status, std::string *why) {
    *status = VARNELO_ARCHIVE_OK;
    if (items.size() != m.records.size()) {
        *why = "the sources do not match the records";
        return false;
    }
    Layout layout;
    if (!PlanLayout(m, items, enciphered, &layout, status, why)) return false;
    return WriteLayout(m, items, gaps, archive, layout, w, status, why);
}

} // namespace varnelo::repack
