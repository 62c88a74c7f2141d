// Reading a region's plain contents: the header, the item table (from the
// writer's copy or its record source), a record's data (from memory, a file
// or a callback) with the bytes after it, and a raw run.
//
// Written against the C library alone: no exception, no C++ runtime.
#include <cstring>

#include "archive/writer_internal.h"
#include "container/format.h"
#include "platform/writer_file.h"

namespace varnelo::archive::writer {

void CloseReader(Reader *r) {
    platform::CloseSourceFile(r->file);
    r->file = platform::kNoWriterFile;
    r->open_index = UINT32_MAX;
}

int32_t OpenSource(VarneloWriter *w, const char *path, platform::WriterFile *file, uint64_t *size,
                   int32_t not_regular) {
    bool is_not_regular = false;
    int32_t syserror = 0;
    if (platform::OpenSourceFile(path, file, size, &is_not_regular, &syserror)) return VARNELO_ARCHIVE_OK;
    if (is_not_regular) {
        Say(w, "cannot read '%s': it is not a regular file", path);
        return not_regular;
    }
    return SayErrno(w, VARNELO_ARCHIVE_E_SOURCE, "cannot read", path, syserror);
}

namespace {

// Fills `out` with `length` bytes from a caller's source, from `position`
// on. Returns OK; STOPPED when the source refused, or SOURCE when it gave no
// bytes (or more than were asked for), with the count had before in `*done`.
int32_t ReadFully(VarneloReadSource read, void *context, uint64_t position, uint8_t *out, size_t length,
                  size_t *done) {
    *done = 0;
    while (*done < length) {
        size_t got = 0;
        if (read(context, position + *done, out + *done, length - *done, &got) != 0) return VARNELO_ARCHIVE_E_STOPPED;
        if (got == 0 || got > length - *done) return VARNELO_ARCHIVE_E_SOURCE;
        *done += got;
    }
    return VARNELO_ARCHIVE_OK;
}

// Fills `out` with `length` bytes of record `index`'s data from `position`
// on (all within its size). Returns OK or the failure, told.
int32_t ReadData(Reader *r, uint32_t index, uint64_t position, uint8_t *out, size_t length) {
    VarneloWriter *w = r->w;
    Record &rec = w->records[index];
    char name[128];
    switch (rec.source) {
    case VARNELO_SOURCE_MEMORY:
        std::memcpy(out, static_cast<const uint8_t *>(rec.data) + position, length);
        return VARNELO_ARCHIVE_OK;
    case VARNELO_SOURCE_CALLBACK: {
        size_t done = 0;
        const int32_t status = ReadFully(rec.read, rec.context, position, out, length, &done);
        if (status == VARNELO_ARCHIVE_E_STOPPED) {
            RecordName(w, index, name, sizeof name);
            Say(w, "%s: its source stopped at byte %llu", name, static_cast<unsigned long long>(position + done));
        } else if (status != VARNELO_ARCHIVE_OK) {
            RecordName(w, index, name, sizeof name);
            Say(w, "%s: its source delivered %llu of its %llu bytes", name,
                static_cast<unsigned long long>(position + done), static_cast<unsigned long long>(rec.size));
        }
        return status;
    }
    case VARNELO_SOURCE_FILE: {
        int32_t syserror = 0;
        if (r->open_index != index) {
            CloseReader(r);
            uint64_t size = 0;
            const int32_t status = OpenSource(w, rec.path, &r->file, &size, VARNELO_ARCHIVE_E_SOURCE);
            if (status != VARNELO_ARCHIVE_OK) return status;
            if (size != rec.size) {
                CloseReader(r);
                Say(w, "'%s' changed while the container was written: it holds %llu bytes, not %llu", rec.path,
                    static_cast<unsigned long long>(size), static_cast<unsigned long long>(rec.size));
                return VARNELO_ARCHIVE_E_SOURCE;
            }
            r->open_index = index;
        }
        size_t got = 0;
        if (!platform::ReadSourceFile(r->file, position, out, length, &got, &syserror))
            return SayErrno(w, VARNELO_ARCHIVE_E_SOURCE, "cannot read", rec.path, syserror);
        if (got != length) {
            Say(w, "'%s' changed while the container was written: it ends after %llu of its %llu bytes", rec.path,
                static_cast<unsigned long long>(position + got), static_cast<unsigned long long>(rec.size));
            return VARNELO_ARCHIVE_E_SOURCE;
        }
        return VARNELO_ARCHIVE_OK;
    }
    default:
        return VARNELO_ARCHIVE_OK; // NONE has no bytes to read
    }
}

// Fills `out` with the table's bytes at [position, position + length) from
// the writer's record source, each record with its laid-out lengths and
// offset. Returns OK, or STOPPED told when the source refused.
int32_t ReadSourcedTable(Reader *r, uint64_t position, uint8_t *out, size_t length) {
    VarneloWriter *w = r->w;
    size_t done = 0;
    while (done < length) {
        const uint64_t at = position + done;
        const uint32_t index = static_cast<uint32_t>(at / container::kRecordBytes);
        if (r->record_index != index) {
            if (w->recordsource(w->recordcontext, index, r->record) != 0) {
                r->record_index = UINT32_MAX;
                Say(w, "record %u: the source of its record bytes stopped", index);
                return VARNELO_ARCHIVE_E_STOPPED;
            }
            PutPlacement(r->record, w->records[index]);
            r->record_index = index;
        }
        const size_t from = static_cast<size_t>(at % container::kRecordBytes);
        const size_t n = container::kRecordBytes - from < length - done ? container::kRecordBytes - from : length - done;
        std::memcpy(out + done, r->record + from, n);
        done += n;
    }
    return VARNELO_ARCHIVE_OK;
}

} // namespace

// Fills `out` with the plain bytes of `region` at [position, position + length).
int32_t ReadRegion(Reader *r, const Region &region, uint64_t position, uint8_t *out, size_t length) {
    VarneloWriter *w = r->w;
    switch (region.kind) {
    case Kind::kHeader:
        std::memcpy(out, w->header + position, length);
        return VARNELO_ARCHIVE_OK;
    case Kind::kTable:
        if (w->recordsource == nullptr) {
            std::memcpy(out, w->table + position, length);
            return VARNELO_ARCHIVE_OK;
        }
        return ReadSourcedTable(r, position, out, length);
    case Kind::kItem: {
        const Record &rec = w->records[region.index];
        size_t done = 0;
        if (position < rec.size) {
            const uint64_t n64 = rec.size - position < length ? rec.size - position : length;
            const size_t n = static_cast<size_t>(n64);
            const int32_t status = ReadData(r, region.index, position, out, n);
            if (status != VARNELO_ARCHIVE_OK) return status;
            done = n;
        }
        for (; done < length; ++done) {
            const uint64_t p = position + done - rec.size;
            out[done] = p < rec.taillength ? rec.tail[p] : 0;
        }
        return VARNELO_ARCHIVE_OK;
    }
    case Kind::kRaw: {
        const Raw &raw = w->raws[region.index];
        size_t done = 0;
        const int32_t status = ReadFully(raw.read, raw.context, position, out, length, &done);
        if (status == VARNELO_ARCHIVE_E_STOPPED) {
            Say(w, "the source of the bytes at %llu stopped",
                static_cast<unsigned long long>(raw.offset + position + done));
        } else if (status != VARNELO_ARCHIVE_OK) {
            Say(w, "the source of the %llu bytes at %llu delivered only %llu",
                static_cast<unsigned long long>(raw.length), static_cast<unsigned long long>(raw.offset),
                static_cast<unsigned long long>(position + done));
        }
        return status;
    }
    }
    return VARNELO_ARCHIVE_OK;
}

} // namespace varnelo::archive::writer
