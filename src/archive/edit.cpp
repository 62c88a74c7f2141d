// Edits of a container's records on the writer (varnelo_writer_edit() of
// varnelo_archive.h). The new container is the old one's stored bytes as
// raw runs, under a header and an item table made anew from their plain
// form: every record is placed where its data lies (moved with what follows
// the table when the table grows into it) with no data of its own, so its
// stored bytes travel as they are, and only an added record brings data.
// Before anything is given to the writer but the records, the layout is
// checked so that every other record reads as before.
//
// Written against the C library alone: no exception, no C++ runtime.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "archive/edit.h"
#include "container/format.h"
#include "platform/platform.h"
#include "platform/writer_file.h"
#include "varnelo_archive.h"

namespace {

namespace container = varnelo::container;
namespace platform = varnelo::platform;

constexpr uint64_t kRecord = VARNELO_ITEM_RECORD_SIZE;
constexpr uint64_t kBlock = VARNELO_BLOCK_SIZE;

uint64_t RoundUp(uint64_t v, uint64_t grain) { return (v + grain - 1) / grain * grain; }
uint64_t Max(uint64_t a, uint64_t b) { return a > b ? a : b; }
uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

// True when [a, b) and [c, d) share a byte.
bool Meets(uint64_t a, uint64_t b, uint64_t c, uint64_t d) { return a < d && c < b && a < b && c < d; }

// A stored run of the old container, read as it is.
struct RawRun {
    const VarneloArchive *archive;
    uint64_t base;
};

// What the writer's sources read until the finish (kept by the writer).
struct EditState {
    const VarneloArchive *archive;
    uint32_t kind;
    uint32_t index;
    uint8_t record[VARNELO_ITEM_RECORD_SIZE]; // the added or renamed record, in plain form
    RawRun runs[2];
};

int32_t ReadRecord(void *context, uint32_t k, uint8_t out[VARNELO_ITEM_RECORD_SIZE]) {
    const EditState *s = static_cast<const EditState *>(context);
    if (s->kind != VARNELO_EDIT_REMOVE && k == s->index) {
        std::memcpy(out, s->record, kRecord);
        return 0;
    }
    const uint32_t old = s->kind == VARNELO_EDIT_REMOVE && k >= s->index ? k + 1 : k;
    return varnelo_archive_record_bytes(s->archive, old, out) == VARNELO_ARCHIVE_OK ? 0 : 1;
}

int32_t ReadRun(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    const RawRun *r = static_cast<const RawRun *>(context);
    int32_t syserror = 0;
    return varnelo::archive::ReadStored(r->archive, r->base + position, buffer, length, count, &syserror) ? 0 : 1;
}

int32_t Refuse(VarneloWriter *w, int32_t status, const char *format, ...) __attribute__((format(printf, 3, 4)));
int32_t Refuse(VarneloWriter *w, int32_t status, const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    varnelo::archive::WriterSay(w, text);
    return status;
}

// A record as the layout sees it.
struct Fields {
    uint64_t offset, held, foot; // foot: the bytes a read takes from offset on (whole blocks when enciphered)
    uint32_t storelen, filelen;
};

Fields FieldsOf(const VarneloRecord &r, bool enciphered) {
    return Fields{r.offset, r.held, enciphered ? VARNELO_WHOLE_BLOCKS(r.held) : r.held, r.storelen, r.filelen};
}

// The bytes a read of a record at `offset` delivers in a file of `filesize` bytes.
uint64_t HeldIn(uint64_t filesize, uint64_t offset, uint32_t storelen, uint32_t filelen, bool enciphered) {
    if (offset >= filesize) return 0;
    uint64_t there = filesize - offset;
    if (enciphered) there = there / kBlock * kBlock;
    return Min(Min(storelen, filelen), there);
}

// The grain by which the records after a change move, as repack moves them:
// the largest power of two that divides every nonzero offset, from 16 to
// 64 KiB; `none` when no record has a nonzero offset.
uint64_t Grain(const VarneloArchive *a, uint32_t count, uint64_t none) {
    uint64_t grain = 65536;
    bool any = false;
    for (uint32_t j = 0; j < count; ++j) {
        VarneloRecord r;
        if (varnelo_archive_record(a, j, &r) != VARNELO_ARCHIVE_OK || r.offset == 0) continue;
        any = true;
        grain = Min(grain, uint64_t{r.offset} & (~uint64_t{r.offset} + 1));
    }
    return any ? Max(grain, kBlock) : none;
}

// Adds record `j` of the archive at `offset` with its own fields and no data.
int32_t AddStored(VarneloWriter *w, const Fields &f, uint64_t offset) {
    VarneloWriterItem item;
    std::memset(&item, 0, sizeof item);
    item.source = VARNELO_SOURCE_NONE;
    item.placement = VARNELO_PLACE_AT;
    item.offset = offset;
    item.storelen = f.storelen;
    item.filelen = f.filelen;
    return varnelo_writer_add(w, &item, nullptr);
}

// The size of an ADD's data: a FILE source's is looked at now.
int32_t DataSize(VarneloWriter *w, const VarneloWriterItem &d, uint64_t *size) {
    *size = d.source == VARNELO_SOURCE_NONE ? 0 : d.size;
    if (d.source != VARNELO_SOURCE_FILE) return VARNELO_ARCHIVE_OK;
    platform::WriterFile file;
    bool not_regular = false;
    int32_t syserror = 0;
    if (!platform::OpenSourceFile(d.path, &file, size, &not_regular, &syserror)) {
        if (not_regular) return Refuse(w, VARNELO_ARCHIVE_E_NOT_REGULAR, "cannot read '%s': it is not a regular file", d.path);
        char why[256];
        platform::SystemMessage(syserror, why, sizeof why);
        return Refuse(w, VARNELO_ARCHIVE_E_SOURCE, "cannot read '%s': %s", d.path, why);
    }
    platform::CloseSourceFile(file);
    return VARNELO_ARCHIVE_OK;
}

int32_t Edit(VarneloWriter *w, const VarneloArchive *a, const VarneloEdit &e, EditState *s, VarneloEditResult *out) {
    VarneloArchiveInfo info;
    varnelo_archive_info(a, &info);
    const bool enc = info.enciphered != 0;
    const uint32_t n = info.itemcount;
    const uint64_t T = info.itemoffset, F = info.filesize;
    const uint64_t E = T + uint64_t{n} * kRecord; // the old table's end
    // The header's item count as stored: its field, or the block that holds it.
    const uint64_t count_lo = enc ? VARNELO_HEADER_ITEMCOUNT_AT / kBlock * kBlock : VARNELO_HEADER_ITEMCOUNT_AT;
    const uint64_t count_hi = enc ? count_lo + kBlock : VARNELO_HEADER_ITEMCOUNT_AT + 4;
    const uint32_t i = e.index;

    // A table that starts inside the header holds the item count in its
    // first record's bytes, which an add or a remove would change.
    if (e.kind != VARNELO_EDIT_RENAME && n > 0 && Meets(T, E, count_lo, count_hi))
        return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "the item table starts inside the header (at %llu), and record 0's "
                      "bytes hold the item count, which would change", static_cast<unsigned long long>(T));

    s->archive = a;
    s->kind = e.kind;
    s->index = e.kind == VARNELO_EDIT_ADD ? n : i;
    out->index = s->index;
    out->found = VARNELO_EDIT_NONE;
    out->shadowed = VARNELO_EDIT_NONE;
    out->itemcount = e.kind == VARNELO_EDIT_ADD ? n + 1 : e.kind == VARNELO_EDIT_REMOVE ? n - 1 : n;
    out->filesize = F;

    if (e.kind == VARNELO_EDIT_RENAME) {
        const uint64_t slot = T + uint64_t{i} * kRecord;
        const uint64_t lo = enc ? slot : slot + VARNELO_ITEM_MAINTYPE_AT;
        const uint64_t hi = enc ? slot + 2 * kBlock : slot + VARNELO_ITEM_MAINTYPE_AT + 24;
        if (slot + VARNELO_ITEM_MAINTYPE_AT < VARNELO_HEADER_SIZE)
            return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's tags lie under the header (the item table starts at %llu)",
                          i, static_cast<unsigned long long>(T));
        for (uint32_t j = 0; j < n; ++j) {
            VarneloRecord r;
            varnelo_archive_record(a, j, &r);
            const Fields f = FieldsOf(r, enc);
            if (f.held == 0 || !Meets(f.offset, f.offset + f.foot, lo, hi)) continue;
            if (j == i)
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies over its own tags, which would change", i);
            return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies over record %u's tags, which would change", j, i);
        }
        varnelo_archive_record_bytes(a, i, s->record);
        std::memcpy(s->record + VARNELO_ITEM_MAINTYPE_AT, e.maintype, VARNELO_MAINTYPE_SIZE);
        std::memcpy(s->record + VARNELO_ITEM_SUBTYPE_AT, e.subtype, VARNELO_SUBTYPE_SIZE);
        uint32_t f = 0;
        const bool hit = varnelo_archive_find(a, e.maintype, e.subtype, &f) == VARNELO_ARCHIVE_OK;
        out->found = hit && f < i ? f : i;
        if (hit && f > i) out->shadowed = f;
    } else if (e.kind == VARNELO_EDIT_REMOVE) {
        const uint64_t lo = T + uint64_t{i} * kRecord;
        if (lo < VARNELO_HEADER_SIZE)
            return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "the records after record %u cannot move up: the item table starts "
                          "inside the header (at %llu)", i, static_cast<unsigned long long>(T));
        for (uint32_t j = 0; j < n; ++j) {
            VarneloRecord r;
            varnelo_archive_record(a, j, &r);
            const Fields f = FieldsOf(r, enc);
            if (j == i || f.held == 0) continue;
            if (Meets(f.offset, f.offset + f.foot, count_lo, count_hi))
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies over the header's item count, which would change", j);
            if (Meets(f.offset, f.offset + f.foot, lo, E))
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies over the item table where it would change", j);
        }
    }

    // ADD: the layout of the grown table and the new data.
    uint64_t delta = 0, place = 0, size = 0;
    if (e.kind == VARNELO_EDIT_ADD) {
        const uint64_t E2 = E + kRecord;
        if (E < VARNELO_HEADER_SIZE)
            return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "the item table starts inside the header (at %llu): a record added "
                          "there would lie under it", static_cast<unsigned long long>(T));
        const uint64_t grain = Grain(a, n, kBlock);
        bool reaches = false;
        for (uint32_t j = 0; j < n && !reaches; ++j) {
            VarneloRecord r;
            varnelo_archive_record(a, j, &r);
            const Fields f = FieldsOf(r, enc);
            reaches = f.held > 0 && Meets(f.offset, f.offset + f.foot, E, E2);
        }
        if (reaches) delta = RoundUp(kRecord, grain);
        auto moved = [&](uint64_t x) { return delta > 0 && x >= E ? x + delta : x; };
        uint64_t last = E2;
        for (uint32_t j = 0; j < n; ++j) {
            VarneloRecord r;
            varnelo_archive_record(a, j, &r);
            const Fields f = FieldsOf(r, enc);
            if (f.held == 0) continue;
            if (delta > 0 && f.offset < E && f.offset + f.foot > E)
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies across the end of the item table, which "
                              "grows into it", j);
            last = Max(last, moved(f.offset) + f.foot);
        }
        place = RoundUp(last, grain);
        int32_t code = DataSize(w, e.data, &size);
        if (code != VARNELO_ARCHIVE_OK) return code;
        if (size > UINT32_MAX)
            return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u: its %llu bytes are more than the 4294967295 that a "
                          "length can hold", n, static_cast<unsigned long long>(size));
        const uint64_t foot = enc ? VARNELO_WHOLE_BLOCKS(size) : size;
        uint64_t F2 = Max(moved(F), E2);
        if (foot > 0) F2 = Max(F2, place + foot);
        // Every other record must read as before in the new file.
        for (uint32_t j = 0; j < n; ++j) {
            VarneloRecord r;
            varnelo_archive_record(a, j, &r);
            const Fields f = FieldsOf(r, enc);
            const uint64_t at = moved(f.offset);
            if (HeldIn(F2, at, f.storelen, f.filelen, enc) != f.held) {
                if (r.check == VARNELO_RECORD_CUT_SHORT)
                    return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u is cut short by the end of the file, and the new "
                                  "record's data after it would lengthen what it reads", j);
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u lies past the end of the file (at %llu), and the new "
                              "record's data would reach it", j, static_cast<unsigned long long>(f.offset));
            }
            if (f.held == 0) continue;
            if (Meets(at, at + f.foot, count_lo, count_hi))
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies over the header's item count, which would "
                              "change", j);
            if (Meets(at, at + f.foot, E, Max(E2, E + delta)) || Meets(at, at + f.foot, place, place + foot))
                return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies where the item table grows", j);
            if (delta > 0 && Meets(at, at + f.foot, T, E)) {
                for (uint32_t k = 0; k < n; ++k) {
                    VarneloRecord rk;
                    varnelo_archive_record(a, k, &rk);
                    const uint64_t slot = T + uint64_t{k} * kRecord;
                    const uint64_t lo = enc ? slot + VARNELO_ITEM_OFFSET_AT / kBlock * kBlock : slot + VARNELO_ITEM_OFFSET_AT;
                    if (moved(rk.offset) != rk.offset && Meets(at, at + f.foot, lo, lo + (enc ? kBlock : 4)))
                        return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u's data lies over the item table where record "
                                      "%u's offset would change", j, k);
                }
            }
        }
        if (delta > 0 && T < VARNELO_HEADER_SIZE) {
            for (uint32_t k = 0; k < n; ++k) {
                VarneloRecord rk;
                varnelo_archive_record(a, k, &rk);
                if (moved(rk.offset) != rk.offset && T + uint64_t{k} * kRecord + VARNELO_ITEM_OFFSET_AT < VARNELO_HEADER_SIZE)
                    return Refuse(w, VARNELO_ARCHIVE_E_LIMIT, "record %u cannot move: its offset lies under the header "
                                  "(the item table starts at %llu)", k, static_cast<unsigned long long>(T));
            }
        }
        std::memset(s->record, 0, kRecord);
        std::memcpy(s->record + VARNELO_ITEM_MAINTYPE_AT, e.maintype, VARNELO_MAINTYPE_SIZE);
        std::memcpy(s->record + VARNELO_ITEM_SUBTYPE_AT, e.subtype, VARNELO_SUBTYPE_SIZE);
        uint32_t f = 0;
        out->found = varnelo_archive_find(a, e.maintype, e.subtype, &f) == VARNELO_ARCHIVE_OK ? f : n;
        out->offset = place;
        out->size_added = size;
        out->moved = delta;
        out->filesize = F2;
        for (uint32_t j = 0; j < n; ++j) {
            VarneloRecord r;
            varnelo_archive_record(a, j, &r);
            if (moved(r.offset) != r.offset) ++out->movedcount;
        }
    }

    // The header, the table and the records.
    int32_t code = varnelo_writer_set_header(w, info.header);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_set_layout(w, T, 1);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_source_records(w, &ReadRecord, s);
    for (uint32_t j = 0; j < n && code == VARNELO_ARCHIVE_OK; ++j) {
        if (e.kind == VARNELO_EDIT_REMOVE && j == i) continue;
        VarneloRecord r;
        varnelo_archive_record(a, j, &r);
        const Fields f = FieldsOf(r, enc);
        code = AddStored(w, f, delta > 0 && f.offset >= E ? f.offset + delta : f.offset);
    }
    if (code == VARNELO_ARCHIVE_OK && e.kind == VARNELO_EDIT_ADD) {
        VarneloWriterItem item = e.data;
        item.record = nullptr;
        item.maintype = nullptr;
        item.subtype = nullptr;
        item.placement = VARNELO_PLACE_AT;
        item.offset = place;
        item.storelen = item.filelen = static_cast<uint32_t>(size);
        item.tail = nullptr;
        item.taillength = 0;
        code = varnelo_writer_add(w, &item, nullptr);
        if (code == VARNELO_ARCHIVE_OK && item.size != size)
            return Refuse(w, VARNELO_ARCHIVE_E_SOURCE, "'%s' changed while the container was edited: it holds %llu bytes, "
                          "not %llu", item.path != nullptr ? item.path : "", static_cast<unsigned long long>(item.size),
                          static_cast<unsigned long long>(size));
    }
    if (code != VARNELO_ARCHIVE_OK) return code;

    // The stored bytes: the table's freed record as zeros first (the first
    // run wins), then the old file, the part after the table moved up.
    if (e.kind == VARNELO_EDIT_REMOVE) code = varnelo_writer_add_raw(w, E - kRecord, kRecord, nullptr, nullptr);
    s->runs[0] = RawRun{a, 0};
    s->runs[1] = RawRun{a, E};
    if (code == VARNELO_ARCHIVE_OK) {
        if (delta > 0) {
            code = varnelo_writer_add_raw(w, 0, E, &ReadRun, &s->runs[0]);
            if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_add_raw(w, E + delta, F - E, &ReadRun, &s->runs[1]);
        } else if (F > 0) {
            code = varnelo_writer_add_raw(w, 0, F, &ReadRun, &s->runs[0]);
        }
    }
    return code;
}

} // namespace

extern "C" {

VARNELO_ARCHIVE_API int32_t varnelo_writer_edit(VarneloWriter *writer, const VarneloArchive *archive,
                                                const VarneloEdit *edit, VarneloEditResult *result) {
    if (writer == nullptr || archive == nullptr || edit == nullptr || edit->size < sizeof(VarneloEdit) ||
        (result != nullptr && result->size < sizeof(VarneloEditResult)) ||
        edit->kind < VARNELO_EDIT_ADD || edit->kind > VARNELO_EDIT_RENAME)
        return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloArchiveInfo info;
    if (varnelo_archive_info(archive, &info) != VARNELO_ARCHIVE_OK || !varnelo::archive::WriterUntouched(writer) ||
        (info.enciphered != 0) != varnelo::archive::WriterEnciphered(writer))
        return VARNELO_ARCHIVE_E_ARGUMENT;
    if (edit->kind != VARNELO_EDIT_ADD && edit->index >= info.itemcount) return VARNELO_ARCHIVE_E_RANGE;
    if (edit->kind == VARNELO_EDIT_ADD && edit->data.source > VARNELO_SOURCE_CALLBACK) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (edit->kind == VARNELO_EDIT_ADD && edit->data.source == VARNELO_SOURCE_FILE && edit->data.path == nullptr)
        return VARNELO_ARCHIVE_E_ARGUMENT;
    EditState *state = static_cast<EditState *>(platform::MemAlloc(sizeof(EditState)));
    if (state == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    std::memset(state, 0, sizeof *state);
    varnelo::archive::WriterKeep(writer, state, sizeof *state);
    VarneloEditResult local;
    std::memset(&local, 0, sizeof local);
    local.size = sizeof local;
    const int32_t status = Edit(writer, archive, *edit, state, &local);
    if (status == VARNELO_ARCHIVE_OK && result != nullptr) {
        const uint32_t size = result->size;
        std::memcpy(result, &local, sizeof local);
        result->size = size;
    }
    return status;
}

} // extern "C"
