// Packing a container again (Pack of repack.h): its layout worked out
// (layout.cpp), then every part handed to the archive library's writer from
// its source.
#include "repack/repack.h"

#include <algorithm>
#include <cstring>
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

// Sets `item`'s source to `src`, record `index`'s, whose data lies at
// `offset` of the old container; `reader` and `stored` (with `access`) are
// the contexts that kArchive and kStored sources read through, kept until
// the finish.
void SetSource(const ItemSource &src, size_t index, const VarneloArchive *archive, ArchiveReader *reader,
               StoredReader *stored, StoredAccess *access, uint64_t offset, VarneloWriterItem *item) {
    switch (src.kind) {
    case ItemSource::kFile:
        item->source = VARNELO_SOURCE_FILE;
        item->path = src.path.c_str();
        break;
    case ItemSource::kArchive:
        *reader = ArchiveReader{archive, static_cast<uint32_t>(index)};
        item->source = VARNELO_SOURCE_CALLBACK;
        item->read = &ReadFromArchive;
        item->context = reader;
        break;
    case ItemSource::kStored:
        *stored = StoredReader{access->get(), offset};
        item->source = VARNELO_SOURCE_CALLBACK;
        item->read = &ReadStored;
        item->context = stored;
        break;
    case ItemSource::kMemory:
        item->source = VARNELO_SOURCE_MEMORY;
        item->data = src.data;
        break;
    case ItemSource::kCallback:
        item->source = VARNELO_SOURCE_CALLBACK;
        item->read = src.read;
        item->context = src.context;
        break;
    }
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

// A piece of a gap: `length` bytes at `offset` of the old container, whose
// bytes are at `source` of the gaps' source; `gap` is its gap's index.
struct Piece {
    uint64_t offset, length, source;
    size_t gap;
};

// The gaps, less the bytes a changed record gave up, in pieces that each
// move with what lies before them.
std::vector<Piece> GapPieces(const Manifest &m, const GapSource &gaps, const std::vector<Placement> &p) {
    std::vector<std::pair<uint64_t, uint64_t>> given_up; // [start, end) of bytes past a changed region
    for (const Placement &q : p)
        if (q.inplace && q.oldfoot > (m.enciphered ? RoundUp16(q.held) : q.held))
            given_up.push_back({q.offset, q.offset + q.oldfoot});
    std::sort(given_up.begin(), given_up.end());
    std::vector<Piece> pieces;
    for (size_t k = 0; k < m.gaps.size(); ++k) {
        const Gap &g = m.gaps[k];
        const uint64_t from = gaps.from_container ? g.offset : g.at;
        auto add = [&](uint64_t a, uint64_t b) { pieces.push_back({a, b - a, from + (a - g.offset), k}); };
        uint64_t start = g.offset;
        const uint64_t end = g.offset + g.length;
        for (const auto &[a, b] : given_up) {
            if (b <= start || a >= end) continue;
            if (a > start) add(start, a);
            start = std::max(start, b);
        }
        if (start < end) add(start, end);
    }
    return pieces;
}

// Bytes of a container being written that are wanted: those at `start` on.
struct Wanted {
    uint64_t start;
    std::vector<uint8_t> bytes;
};

// A writer's sink that keeps the wanted bytes (a vector of Wanted) and lets
// the rest go.
int32_t KeepWanted(void *context, uint64_t position, const void *data, size_t length) {
    for (Wanted &k : *static_cast<std::vector<Wanted> *>(context)) {
        const uint64_t a = std::max(position, k.start);
        const uint64_t b = std::min(position + length, k.start + k.bytes.size());
        if (a >= b) continue;
        uint8_t *to = k.bytes.data() + (a - k.start);
        if (data == nullptr)
            std::fill(to, to + (b - a), uint8_t{0});
        else
            std::memcpy(to, static_cast<const uint8_t *>(data) + (a - position), static_cast<size_t>(b - a));
    }
    return 0;
}

// Checks that every record that does not change, and every gap, holds what
// the header and the item table will hold where it shares bytes with them:
// there the writer gives their bytes, and the record (or gap) would read
// otherwise than its item file (or the side file) says. An unpack gives
// such a record the very bytes it read there, so it passes. The bytes are
// compared as they are stored: the header and table as a writer of the
// form `enciphered` makes them, with no item data; a record as the same
// writer stores it alone, away from them. Returns true; false with
// kManifestFault and "LINE: FIELD: what is wrong", or a writer's status and
// reason.
bool CheckShared(const Manifest &m, const std::vector<ItemSource> &items, const GapSource &gaps,
                 const VarneloArchive *archive, bool enciphered, const Layout &layout, int32_t *status,
                 std::string *why) {
    const size_t n = m.records.size();
    const std::vector<Placement> &p = layout.placements;
    const uint64_t newtable = layout.Moved(layout.tableoffset);
    struct Made {
        uint64_t start, end;
        const char *what, *whose;
    };
    std::vector<Made> made{{0, VARNELO_HEADER_SIZE, "the header", "the header's"}};
    if (n > 0) made.push_back({newtable, newtable + uint64_t{n} * VARNELO_ITEM_RECORD_SIZE, "the item table", "the table's"});
    struct Stretch {
        uint64_t start, end; // in the new container
        const Made *over;
        bool gap;
        size_t who;    // the record's or the gap's index
        uint64_t base; // where the record or gap piece starts in the new container
        uint64_t from; // gap: where the piece's bytes are in the gaps' source
    };
    std::vector<Stretch> stretches;
    auto meet = [&](uint64_t a, uint64_t b, bool gap, size_t who, uint64_t from) {
        for (const Made &k : made) {
            const uint64_t lo = std::max(a, k.start), hi = std::min(b, k.end);
            if (lo < hi) stretches.push_back({lo, hi, &k, gap, who, a, from});
        }
    };
    for (size_t i = 0; i < n; ++i)
        if (!items[i].changed && !p[i].append && p[i].newfoot > 0)
            meet(p[i].newoffset, p[i].newoffset + p[i].newfoot, false, i, 0);
    for (const Piece &piece : GapPieces(m, gaps, p)) {
        const uint64_t a = layout.Moved(piece.offset);
        meet(a, a + piece.length, true, piece.gap, piece.source);
    }
    if (stretches.empty()) return true;

    auto failed = [&](VarneloWriter *w, int32_t code, const std::string &reason) {
        *status = code;
        *why = reason.empty() ? std::string(w != nullptr ? varnelo_writer_message(w) : varnelo_archive_strerror(code))
                              : reason;
        varnelo_writer_free(w);
        return false;
    };
    const uint32_t flags = enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (n > 0 && m.bytes == nullptr) return failed(nullptr, VARNELO_ARCHIVE_E_ARGUMENT, "the records' bytes are not known");
    RecordsReader records{m.bytes.get(), {}};

    // The header and the table as the writer stores them.
    std::vector<Wanted> theirs;
    for (const Stretch &s : stretches) theirs.push_back({s.start, std::vector<uint8_t>(s.end - s.start)});
    VarneloWriter *w = nullptr;
    int32_t code = varnelo_writer_create_sink(&KeepWanted, &theirs, flags, &w);
    if (code != VARNELO_ARCHIVE_OK) return failed(nullptr, code, "");
    code = varnelo_writer_set_header(w, m.header);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_set_layout(w, newtable, 1);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_source_records(w, &ReadRecordBytes, &records);
    for (size_t i = 0; i < n && code == VARNELO_ARCHIVE_OK; ++i) {
        VarneloWriterItem item{};
        item.placement = VARNELO_PLACE_AT;
        item.offset = p[i].newoffset;
        item.storelen = p[i].storelen;
        item.filelen = p[i].filelen;
        code = varnelo_writer_add(w, &item, nullptr);
    }
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_finish(w);
    if (code != VARNELO_ARCHIVE_OK) return failed(w, code, records.why);
    varnelo_writer_free(w);

    std::unique_ptr<StoredAccess> access;
    if (std::any_of(items.begin(), items.end(), [](const ItemSource &s) { return s.kind == ItemSource::kStored; })) {
        if (gaps.raw == nullptr || !gaps.from_container)
            return failed(nullptr, VARNELO_ARCHIVE_E_ARGUMENT, "stored sources need the container as the gaps' source");
        access.reset(new (std::nothrow) StoredAccess(gaps.raw, m.enciphered, layout.tableoffset));
        if (access == nullptr || !access->ok()) return failed(nullptr, VARNELO_ARCHIVE_E_NO_MEMORY, "");
    }
    for (size_t k = 0; k < stretches.size(); ++k) {
        const Stretch &s = stretches[k];
        std::vector<uint8_t> mine(s.end - s.start);
        if (s.gap) {
            if (!ReadExactly(*gaps.raw, s.from + (s.start - s.base), mine.data(), mine.size(), why)) {
                *status = VARNELO_ARCHIVE_E_SOURCE;
                return false;
            }
        } else {
            // The record alone, right after a table of one record.
            const Placement &q = p[s.who];
            const uint64_t at = VARNELO_HEADER_SIZE + VARNELO_ITEM_RECORD_SIZE;
            std::vector<Wanted> own{{at + (s.start - s.base), {}}};
            own[0].bytes.resize(mine.size());
            code = varnelo_writer_create_sink(&KeepWanted, &own, flags, &w);
            if (code != VARNELO_ARCHIVE_OK) return failed(nullptr, code, "");
            ArchiveReader reader{};
            StoredReader stored{};
            VarneloWriterItem item{};
            item.placement = VARNELO_PLACE_AT;
            item.offset = at;
            item.storelen = q.storelen;
            item.filelen = q.filelen;
            item.size = q.newsize;
            SetSource(items[s.who], s.who, archive, &reader, &stored, access.get(), q.offset, &item);
            if (q.taillength > 0) {
                item.tail = m.records[s.who].tail;
                item.taillength = q.taillength;
            }
            code = varnelo_writer_add(w, &item, nullptr);
            if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_finish(w);
            if (code != VARNELO_ARCHIVE_OK) return failed(w, code, "");
            varnelo_writer_free(w);
            mine = std::move(own[0].bytes);
        }
        if (mine == theirs[k].bytes) continue;
        *status = kManifestFault;
        const std::string place = " (bytes " + Number(s.start) + " to " + Number(s.end - 1) + " of the container)";
        if (s.gap)
            *why = std::to_string(m.gaps[s.who].line) + ": gaps[" + Number(s.who) + "].offset: the gap lies over " +
                   s.over->what + ", but the side file does not hold " + s.over->whose + " bytes there" + place;
        else
            *why = std::to_string(m.records[s.who].recordline) + ": records[" + Number(s.who) + "]." + m.records[s.who].recordfield + ": it lies over " +
                   s.over->what + ", but '" + m.records[s.who].file + "' does not hold " + s.over->whose +
                   " bytes there" + place;
        return false;
    }
    return true;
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
        if (q.newsize > 0) SetSource(src, i, archive, &readers[i], stored.empty() ? nullptr : &stored[i],
                                     stored_container.get(), q.offset, &item);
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

    std::vector<Piece> pieces = GapPieces(m, gaps, p);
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
    if (!CheckShared(m, items, gaps, archive, enciphered, layout, status, why)) return false;
    return WriteLayout(m, items, gaps, archive, layout, w, status, why);
}

} // namespace varnelo::repack
