// The archive library's writer (the varnelo_writer_* calls of
// varnelo_archive.h). Adding records only notes them; the finish lays the
// container out, checks it against the format's limits and then writes it in
// one pass in file order.
//
// The file is made of regions, each with a precedence: the header, the item
// table, every record's data in table order, then the raw runs. Where
// regions overlap, the one of highest precedence gives the bytes. An
// enciphered region is enciphered on its own block grid, counted from its own
// start, and a region that gives only part of a block still enciphers the
// whole block and writes the part it gives; so a container whose records
// overlap in any way is written back byte for byte from the plain contents of
// its regions.
//
// Written against the C library alone: no exception, no C++ runtime.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "archive/encipher.h"
#include "archive/failure.h"
#include "cipher/context.h"
#include "container/format.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/writer_file.h"
#include "varnelo_archive.h"

namespace {

using varnelo::archive::EncipherBlocks;
namespace container = varnelo::container;
namespace cipher = varnelo::cipher;
namespace platform = varnelo::platform;

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint64_t kMaxRecords = container::kItemCountLimit - 1; // 4194303
constexpr size_t kChunkBytes = size_t{4} << 20;                  // the one staging block
constexpr size_t kPageBytes = 4096;                              // unit of the zero test
constexpr uint64_t kHoleBytes = 65536;                           // zero runs this long become holes
constexpr size_t kMessageBytes = 640;
constexpr uint32_t kKnownFlags =
    VARNELO_WRITE_ENCIPHERED | VARNELO_WRITE_REPLACE | VARNELO_WRITE_DEFER_PUBLISH;

const uint8_t kZeros[kHoleBytes] = {};

void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t RoundUp(uint64_t v, uint64_t boundary) { return (v + boundary - 1) / boundary * boundary; }

// Grows `*block` (of `*capacity` elements of `width` bytes) to hold at least
// `needed`. Returns false when memory cannot be had (the block is unchanged).
bool Grow(void **block, size_t *capacity, size_t needed, size_t width) {
    if (needed <= *capacity) return true;
    size_t capacity2 = *capacity < 16 ? 16 : *capacity;
    while (capacity2 < needed) capacity2 *= 2;
    void *fresh = platform::MemAlloc(capacity2 * width);
    if (fresh == nullptr) return false;
    if (*block != nullptr) {
        std::memcpy(fresh, *block, *capacity * width);
        platform::MemFree(*block, *capacity * width);
    }
    std::memset(static_cast<uint8_t *>(fresh) + *capacity * width, 0, (capacity2 - *capacity) * width);
    *block = fresh;
    *capacity = capacity2;
    return true;
}

char *CopyText(const char *text) {
    const size_t n = std::strlen(text) + 1;
    char *copy = static_cast<char *>(platform::MemAlloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

void FreeText(char *text) {
    if (text != nullptr) platform::MemFree(text, std::strlen(text) + 1);
}

// A tag as the tools show it: printable ASCII as it is, \0, \\ and \xNN,
// without the NUL padding at its end. `out` holds 4 * width + 1 bytes.
void TagText(const uint8_t *tag, size_t width, char *out) {
    size_t end = width;
    while (end > 0 && tag[end - 1] == 0) --end;
    char *p = out;
    for (size_t i = 0; i < end; ++i) {
        const uint8_t c = tag[i];
        if (c == 0) {
            *p++ = '\\';
            *p++ = '0';
        } else if (c == '\\') {
            *p++ = '\\';
            *p++ = '\\';
        } else if (c > 0x20 && c < 0x7F && c != '"') {
            *p++ = static_cast<char>(c);
        } else {
            static const char kHex[] = "0123456789abcdef";
            *p++ = '\\';
            *p++ = 'x';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    *p = '\0';
}

struct Record {
    uint32_t source;           // VARNELO_SOURCE_*
    uint32_t placement;        // VARNELO_PLACE_*
    const void *data;          // MEMORY
    char *path;                // FILE (owned)
    VarneloReadSource read;    // CALLBACK
    void *context;             // CALLBACK
    uint64_t size;             // bytes of data
    uint64_t offset;           // AT: where; after the layout: where it went
    uint32_t storelen;         // AT, then laid out
    uint32_t filelen;          // AT, then laid out
    uint8_t tail[container::kBlockBytes]; // bytes after the data
    uint32_t taillength;       // bytes in `tail`
    uint64_t footprint;        // bytes it takes from `offset` on (whole blocks when enciphered)
};

struct Raw {
    uint64_t offset;        // file offset of the run
    uint64_t length;        // bytes
    VarneloReadSource read; // null: zeros
    void *context;
};

enum class State { kOpen, kWritten, kDone, kFailed };

} // namespace

struct VarneloWriter {
    uint32_t flags;
    bool enciphered;
    State state;
    char *path;             // path target (owned), or null
    VarneloWriteSink sink;  // sink target
    void *sinkcontext;
    uint8_t header[container::kHeaderBytes];
    uint64_t tableoffset;
    uint32_t alignment;
    uint8_t *table;         // count records of 1024 bytes (capacity `recordcap`); null with a record source
    VarneloRecordSource recordsource; // gives the records' bytes at the finish instead of `table`
    void *recordcontext;
    Record *records;
    size_t recordcap;
    uint32_t count;
    Raw *raws;
    size_t rawcap;
    size_t rawcount;
    uint64_t filesize;      // after the layout
    platform::OutputFile *out;    // the path target's file while it is written
    VarneloTempListener listener; // hears of the temporary file
    void *listenercontext;
    bool announced;               // the listener knows of a temporary file
    char message[kMessageBytes];
};

namespace {

void Say(VarneloWriter *w, const char *format, ...) __attribute__((format(printf, 2, 3)));
void Say(VarneloWriter *w, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(w->message, sizeof w->message, format, args);
    va_end(args);
}

// "record 3 ("MAIN" "SUB")" for messages.
void RecordName(const VarneloWriter *w, uint32_t index, char *out, size_t size) {
    char main[4 * container::kMainTypeBytes + 1], sub[4 * container::kSubTypeBytes + 1];
    uint8_t copy[container::kRecordBytes];
    const uint8_t *rec = copy;
    if (w->recordsource == nullptr) {
        rec = w->table + size_t{index} * container::kRecordBytes;
    } else if (w->recordsource(w->recordcontext, index, copy) != 0) {
        std::snprintf(out, size, "record %u", index);
        return;
    }
    TagText(rec + container::kRecordMainType, container::kMainTypeBytes, main);
    TagText(rec + container::kRecordSubType, container::kSubTypeBytes, sub);
    std::snprintf(out, size, "record %u (\"%s\" \"%s\")", index, main, sub);
}

int32_t SayErrno(VarneloWriter *w, int32_t status, const char *what, const char *path, int32_t syserror) {
    char why[256];
    platform::SystemMessage(syserror, why, sizeof why);
    Say(w, "%s '%s': %s", what, path, why);
    return status;
}

// Passes the temporary file's name (or null) on to the writer's listener.
void Announce(void *context, const char *temp) {
    VarneloWriter *w = static_cast<VarneloWriter *>(context);
    if (w->listener != nullptr) w->listener(w->listenercontext, temp);
    w->announced = temp != nullptr;
}

// Removes the temporary file (if any); the listener hears that it is gone.
void DropTemp(VarneloWriter *w) {
    platform::DiscardOutputFile(w->out);
    w->out = nullptr;
    w->announced = false;
}

// The output layer's flags for the writer's `flags`: a container is always
// flushed to the disk before it is published.
uint32_t OutputFlags(uint32_t flags) {
    return VARNELO_OUTPUT_SYNC | ((flags & VARNELO_WRITE_REPLACE) != 0 ? VARNELO_OUTPUT_REPLACE : 0u);
}

// The temporary file's path, for messages.
const char *TempName(const VarneloWriter *w) {
    const char *temp = w->out != nullptr ? platform::OutputFileTemp(w->out) : nullptr;
    return temp != nullptr ? temp : w->path;
}

// ---- The output: a sink, or the temporary file; zero runs become holes ----

struct Emitter {
    VarneloWriter *w;
    uint64_t sent;   // bytes handed to the target
    uint64_t zeros;  // zero bytes held back after them
    int32_t status;  // OK until something failed
};

// Hands `length` bytes (null: zeros) to the target. Returns false with
// e->status set on failure.
bool Send(Emitter *e, const void *data, size_t length) {
    VarneloWriter *w = e->w;
    const uint64_t at = e->sent;
    if (w->sink != nullptr) {
        if (w->sink(w->sinkcontext, at, data, length) != 0) {
            Say(w, "the sink stopped the writing at byte %llu", static_cast<unsigned long long>(at));
            e->status = VARNELO_ARCHIVE_E_STOPPED;
            return false;
        }
    } else {
        VarneloOutputError error;
        if (!platform::WriteOutputFile(w->out, data, length, &error)) {
            Say(w, "cannot write '%s': %s", TempName(w), error.reason);
            e->status = VARNELO_ARCHIVE_E_WRITE;
            return false;
        }
    }
    e->sent += length;
    return true;
}

// Hands on the zeros held back: as a hole when there are enough of them.
bool FlushZeros(Emitter *e) {
    const bool hole = e->zeros >= kHoleBytes;
    while (e->zeros > 0) {
        const uint64_t most = hole ? uint64_t{1} << 30 : kHoleBytes;
        const size_t piece = static_cast<size_t>(e->zeros > most ? most : e->zeros);
        if (!Send(e, hole ? nullptr : kZeros, piece)) return false;
        e->zeros -= piece;
    }
    return true;
}

bool IsZero(const uint8_t *p, size_t n) { return p[0] == 0 && std::memcmp(p, kZeros, n) == 0; }

// The next `length` bytes of the file (null: zeros). Whole pages of zeros
// are held back, so that runs of them can become holes.
bool Put(Emitter *e, const uint8_t *data, size_t length) {
    if (data == nullptr) {
        e->zeros += length;
        return true;
    }
    const uint64_t first = e->sent + e->zeros; // file offset of data[0]
    size_t i = 0;
    while (i < length) {
        const size_t start = i;
        while (i < length) {
            const size_t to_page = kPageBytes - static_cast<size_t>((first + i) % kPageBytes);
            const size_t piece = to_page < length - i ? to_page : length - i;
            if (piece == kPageBytes && IsZero(data + i, piece)) break;
            i += piece;
        }
        if (i > start && (!FlushZeros(e) || !Send(e, data + start, i - start))) return false;
        if (i < length) { // a whole page of zeros at i
            e->zeros += kPageBytes;
            i += kPageBytes;
        }
    }
    return true;
}

// ---- Reading a region's plain contents ----

struct Reader {
    VarneloWriter *w;
    uint32_t open_index;  // the record whose file is open, or UINT32_MAX
    platform::WriterFile file;
    uint32_t record_index; // the record in `record` (with a record source), or UINT32_MAX
    uint8_t record[container::kRecordBytes];
};

void CloseReader(Reader *r) {
    platform::CloseSourceFile(r->file);
    r->file = platform::kNoWriterFile;
    r->open_index = UINT32_MAX;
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
        while (done < length) {
            size_t got = 0;
            const int32_t status = rec.read(rec.context, position + done, out + done, length - done, &got);
            if (status != 0) {
                RecordName(w, index, name, sizeof name);
                Say(w, "%s: its source stopped at byte %llu", name,
                    static_cast<unsigned long long>(position + done));
                return VARNELO_ARCHIVE_E_STOPPED;
            }
            if (got == 0 || got > length - done) {
                RecordName(w, index, name, sizeof name);
                Say(w, "%s: its source delivered %llu of its %llu bytes", name,
                    static_cast<unsigned long long>(position + done), static_cast<unsigned long long>(rec.size));
                return VARNELO_ARCHIVE_E_SOURCE;
            }
            done += got;
        }
        return VARNELO_ARCHIVE_OK;
    }
    case VARNELO_SOURCE_FILE: {
        int32_t syserror = 0;
        if (r->open_index != index) {
            CloseReader(r);
            uint64_t size = 0;
            bool not_regular = false;
            if (!platform::OpenSourceFile(rec.path, &r->file, &size, &not_regular, &syserror)) {
                if (not_regular) {
                    Say(w, "cannot read '%s': it is not a regular file", rec.path);
                    return VARNELO_ARCHIVE_E_SOURCE;
                }
                return SayErrno(w, VARNELO_ARCHIVE_E_SOURCE, "cannot read", rec.path, syserror);
            }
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
            const Record &rec = w->records[index];
            PutLe32(r->record + container::kRecordStoreLen, rec.storelen);
            PutLe32(r->record + container::kRecordFileLen, rec.filelen);
            PutLe32(r->record + container::kRecordOffset, static_cast<uint32_t>(rec.offset));
            r->record_index = index;
        }
        const size_t from = static_cast<size_t>(at % container::kRecordBytes);
        const size_t n = container::kRecordBytes - from < length - done ? container::kRecordBytes - from : length - done;
        std::memcpy(out + done, r->record + from, n);
        done += n;
    }
    return VARNELO_ARCHIVE_OK;
}

// The kinds of region, in precedence order.
enum class Kind : uint8_t { kHeader, kTable, kItem, kRaw };

struct Region {
    uint64_t start;
    uint64_t length;
    uint32_t rank;  // precedence: lower wins
    Kind kind;
    uint32_t index; // record or raw run
};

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
        while (done < length) {
            size_t got = 0;
            const int32_t status = raw.read(raw.context, position + done, out + done, length - done, &got);
            if (status != 0) {
                Say(w, "the source of the bytes at %llu stopped",
                    static_cast<unsigned long long>(raw.offset + position + done));
                return VARNELO_ARCHIVE_E_STOPPED;
            }
            if (got == 0 || got > length - done) {
                Say(w, "the source of the %llu bytes at %llu delivered only %llu",
                    static_cast<unsigned long long>(raw.length), static_cast<unsigned long long>(raw.offset),
                    static_cast<unsigned long long>(position + done));
                return VARNELO_ARCHIVE_E_SOURCE;
            }
            done += got;
        }
        return VARNELO_ARCHIVE_OK;
    }
    }
    return VARNELO_ARCHIVE_OK;
}

// Writes file bytes [from, to) as `region` gives them.
int32_t EmitSpan(Reader *r, Emitter *e, const Region &region, uint64_t from, uint64_t to, uint8_t *chunk,
                 const cipher::CipherContext *contexts) {
    VarneloWriter *w = r->w;
    if (region.kind == Kind::kRaw && w->raws[region.index].read == nullptr) {
        uint64_t left = to - from;
        while (left > 0) {
            const size_t piece = left > kChunkBytes ? kChunkBytes : static_cast<size_t>(left);
            Put(e, nullptr, piece);
            left -= piece;
        }
        return VARNELO_ARCHIVE_OK;
    }
    const bool blocks = w->enciphered && region.kind != Kind::kRaw;
    const uint64_t lo = from - region.start, hi = to - region.start;
    const uint64_t first = blocks ? lo / container::kBlockBytes * container::kBlockBytes : lo;
    const uint64_t last = blocks ? container::WholeBlocks(hi) : hi;
    const uint32_t *schedule = nullptr;
    if (blocks) {
        const int k = region.kind == Kind::kHeader ? cipher::kHeaderContext
                      : region.kind == Kind::kTable ? cipher::kItemTableContext
                                                    : cipher::kItemDataContext;
        schedule = contexts[k].schedule;
    }
    for (uint64_t q = first; q < last;) {
        const size_t n = last - q > kChunkBytes ? kChunkBytes : static_cast<size_t>(last - q);
        int32_t status = ReadRegion(r, region, q, chunk, n);
        if (status != VARNELO_ARCHIVE_OK) return status;
        if (blocks && EncipherBlocks(schedule, chunk, n / container::kBlockBytes) != 0) {
            Say(w, "the cipher failed");
            return VARNELO_ARCHIVE_E_NO_MEMORY;
        }
        const uint64_t keep_from = q < lo ? lo : q;
        const uint64_t keep_to = q + n > hi ? hi : q + n;
        if (!Put(e, chunk + (keep_from - q), static_cast<size_t>(keep_to - keep_from))) return e->status;
        q += n;
    }
    return VARNELO_ARCHIVE_OK;
}

// ---- The sweep over the regions in file order ----

struct Event {
    uint64_t at;
    uint32_t region; // index into the region array
    uint32_t end;    // 1 for the region's end, 0 for its start
};

// Orders events by position, ends before starts at one position.
bool EventBefore(const Event &a, const Event &b) {
    if (a.at != b.at) return a.at < b.at;
    return a.end > b.end;
}

void SortEvents(Event *v, size_t n) {
    // Heap sort: no allocation, no C++ runtime, n log n for any input.
    auto sift = [v](size_t root, size_t size) {
        for (;;) {
            size_t child = 2 * root + 1;
            if (child >= size) return;
            if (child + 1 < size && EventBefore(v[child], v[child + 1])) ++child;
            if (!EventBefore(v[root], v[child])) return;
            const Event t = v[root];
            v[root] = v[child];
            v[child] = t;
            root = child;
        }
    };
    for (size_t i = n / 2; i-- > 0;) sift(i, n);
    for (size_t end = n; end-- > 1;) {
        const Event t = v[0];
        v[0] = v[end];
        v[end] = t;
        sift(0, end);
    }
}

// A binary min-heap of region indexes by rank, with removal by flag.
struct ActiveHeap {
    uint32_t *items;
    size_t size;
    const Region *regions;

    void Push(uint32_t id) {
        size_t i = size++;
        items[i] = id;
        while (i > 0) {
            const size_t parent = (i - 1) / 2;
            if (regions[items[parent]].rank <= regions[items[i]].rank) break;
            const uint32_t t = items[parent];
            items[parent] = items[i];
            items[i] = t;
            i = parent;
        }
    }
    void Pop() {
        items[0] = items[--size];
        size_t i = 0;
        for (;;) {
            size_t best = i;
            const size_t l = 2 * i + 1, r = l + 1;
            if (l < size && regions[items[l]].rank < regions[items[best]].rank) best = l;
            if (r < size && regions[items[r]].rank < regions[items[best]].rank) best = r;
            if (best == i) return;
            const uint32_t t = items[best];
            items[best] = items[i];
            items[i] = t;
            i = best;
        }
    }
};

// Lays the records out and checks the limits. Returns OK, or LIMIT told.
int32_t Layout(VarneloWriter *w) {
    char name[128];
    const uint64_t tablebytes = uint64_t{w->count} * container::kRecordBytes;
    if (w->count > kMaxRecords) {
        Say(w, "the item table would hold %u records, more than the %llu a reader accepts", w->count,
            static_cast<unsigned long long>(kMaxRecords));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    if (w->count > 0 && w->tableoffset + tablebytes > kFourGiB) {
        Say(w, "the item table (%u records at offset %llu) would end at byte %llu, past the first 4 GiB "
               "(4294967296 bytes) within which it must lie",
            w->count, static_cast<unsigned long long>(w->tableoffset),
            static_cast<unsigned long long>(w->tableoffset + tablebytes));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    uint64_t end = container::kHeaderBytes;
    if (w->count > 0 && w->tableoffset + tablebytes > end) end = w->tableoffset + tablebytes;
    uint64_t cursor = end;
    for (uint32_t i = 0; i < w->count; ++i) {
        Record &rec = w->records[i];
        rec.footprint = w->enciphered ? container::WholeBlocks(rec.size) : rec.size + rec.taillength;
        if (rec.placement == VARNELO_PLACE_AUTO) {
            rec.offset = RoundUp(cursor, w->alignment);
            rec.storelen = static_cast<uint32_t>(rec.size);
            rec.filelen = static_cast<uint32_t>(rec.size);
        }
        if (rec.offset + rec.footprint > kFourGiB || rec.offset >= kFourGiB) {
            RecordName(w, i, name, sizeof name);
            Say(w, "%s: its data would end at byte %llu, past the first 4 GiB (4294967296 bytes) within which "
                   "item data must lie",
                name, static_cast<unsigned long long>(rec.offset + rec.footprint));
            return VARNELO_ARCHIVE_E_LIMIT;
        }
        if (rec.footprint > 0 && rec.offset + rec.footprint > cursor) cursor = rec.offset + rec.footprint;
        if (rec.footprint > 0 && rec.offset + rec.footprint > end) end = rec.offset + rec.footprint;
        if (w->table == nullptr) continue; // a record source: the fields go in as the table is written
        uint8_t *bytes = w->table + size_t{i} * container::kRecordBytes;
        PutLe32(bytes + container::kRecordStoreLen, rec.storelen);
        PutLe32(bytes + container::kRecordFileLen, rec.filelen);
        PutLe32(bytes + container::kRecordOffset, static_cast<uint32_t>(rec.offset));
    }
    for (size_t j = 0; j < w->rawcount; ++j)
        if (w->raws[j].offset + w->raws[j].length > end) end = w->raws[j].offset + w->raws[j].length;
    PutLe32(w->header + container::kHeaderItemCount, w->count);
    PutLe32(w->header + container::kHeaderItemOffset, static_cast<uint32_t>(w->tableoffset));
    w->filesize = end;
    return VARNELO_ARCHIVE_OK;
}

// Writes the laid-out container to the target, region by region in file
// order. Returns OK or the failure, told.
int32_t WriteAll(VarneloWriter *w) {
    const size_t regioncount = 2 + size_t{w->count} + w->rawcount;
    const size_t regionbytes = regioncount * sizeof(Region);
    const size_t eventbytes = 2 * regioncount * sizeof(Event);
    const size_t heapbytes = regioncount * sizeof(uint32_t);
    Region *regions = static_cast<Region *>(platform::MemAlloc(regionbytes));
    Event *events = static_cast<Event *>(platform::MemAlloc(eventbytes));
    uint32_t *heap = static_cast<uint32_t *>(platform::MemAlloc(heapbytes));
    uint8_t *chunk = static_cast<uint8_t *>(platform::MemAlloc(kChunkBytes));
    cipher::CipherContext contexts[cipher::kContextCount] = {};
    int32_t status = VARNELO_ARCHIVE_OK;
    if (regions == nullptr || events == nullptr || heap == nullptr || chunk == nullptr ||
        (w->enciphered && !cipher::SetUpContexts(contexts))) {
        Say(w, "out of memory");
        status = VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    Reader reader{w, UINT32_MAX, platform::kNoWriterFile, UINT32_MAX, {}};
    Emitter emitter{w, 0, 0, VARNELO_ARCHIVE_OK};
    if (status == VARNELO_ARCHIVE_OK) {
        size_t n = 0;
        regions[n++] = Region{0, container::kHeaderBytes, 0, Kind::kHeader, 0};
        if (w->count > 0)
            regions[n++] = Region{w->tableoffset, uint64_t{w->count} * container::kRecordBytes, 1, Kind::kTable, 0};
        for (uint32_t i = 0; i < w->count; ++i)
            if (w->records[i].footprint > 0)
                regions[n++] = Region{w->records[i].offset, w->records[i].footprint, 2 + i, Kind::kItem, i};
        for (size_t j = 0; j < w->rawcount; ++j)
            if (w->raws[j].length > 0)
                regions[n++] = Region{w->raws[j].offset, w->raws[j].length,
                                      static_cast<uint32_t>(2 + w->count + j), Kind::kRaw,
                                      static_cast<uint32_t>(j)};
        size_t m = 0;
        for (size_t i = 0; i < n; ++i) {
            events[m++] = Event{regions[i].start, static_cast<uint32_t>(i), 0};
            events[m++] = Event{regions[i].start + regions[i].length, static_cast<uint32_t>(i), 1};
        }
        SortEvents(events, m);
        // The heap may hold regions that have ended; they are dropped when
        // they come to the top.
        ActiveHeap active{heap, 0, regions};
        uint64_t at = 0;
        size_t k = 0;
        while (status == VARNELO_ARCHIVE_OK && k < m) {
            const uint64_t next = events[k].at;
            // Drop ended regions from the top, then give [at, next) to the top.
            while (active.size > 0 &&
                   regions[active.items[0]].start + regions[active.items[0]].length <= at)
                active.Pop();
            if (next > at) {
                if (active.size == 0) {
                    uint64_t left = next - at;
                    while (left > 0) {
                        const size_t piece = left > kChunkBytes ? kChunkBytes : static_cast<size_t>(left);
                        Put(&emitter, nullptr, piece);
                        left -= piece;
                    }
                } else {
                    status = EmitSpan(&reader, &emitter, regions[active.items[0]], at, next, chunk, contexts);
                }
                at = next;
            }
            for (; k < m && events[k].at == next; ++k)
                if (events[k].end == 0) active.Push(events[k].region);
        }
        if (status == VARNELO_ARCHIVE_OK && at < w->filesize) {
            // Nothing covers the end (cannot happen: the size is a region's end).
            Put(&emitter, nullptr, static_cast<size_t>(w->filesize - at));
        }
        if (status == VARNELO_ARCHIVE_OK && !FlushZeros(&emitter)) status = emitter.status;
    }
    CloseReader(&reader);
    if (w->enciphered) cipher::ReleaseContexts(contexts);
    if (chunk != nullptr) platform::MemFree(chunk, kChunkBytes);
    if (heap != nullptr) platform::MemFree(heap, heapbytes);
    if (events != nullptr) platform::MemFree(events, eventbytes);
    if (regions != nullptr) platform::MemFree(regions, regionbytes);
    return status;
}

int32_t Create(uint32_t flags, VarneloWriter **writer) {
    void *block = platform::MemAlloc(sizeof(VarneloWriter));
    if (block == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    VarneloWriter *w = new (block) VarneloWriter{};
    w->flags = flags;
    w->enciphered = (flags & VARNELO_WRITE_ENCIPHERED) != 0;
    w->state = State::kOpen;
    std::memcpy(w->header, container::kSignature, container::kSignatureBytes);
    w->tableoffset = container::kHeaderBytes;
    w->alignment = 1;
    w->out = nullptr;
    *writer = w;
    return VARNELO_ARCHIVE_OK;
}

// The start of varnelo_writer_create(), with the system's code in
// `*syserror` when the target cannot be looked at (0 for every other result).
int32_t CreateOnPath(const char *path, uint32_t flags, VarneloWriter **writer, int32_t *syserror) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *writer = nullptr;
    if (path == nullptr || path[0] == '\0' || (flags & ~kKnownFlags) != 0) return VARNELO_ARCHIVE_E_ARGUMENT;
    // A target that exists without REPLACE, or is no regular file, is refused
    // now; so is one whose folder the system cannot reach (a path through a
    // file, say), with the system's code. What else goes wrong is told by
    // the finish, with the reason.
    VarneloOutputError error;
    if (!platform::CheckOutputPath(path, OutputFlags(flags), &error)) {
        if (error.status == VARNELO_ARCHIVE_E_EXISTS || error.status == VARNELO_ARCHIVE_E_NOT_REGULAR)
            return error.status;
        if (error.syserror != 0 && syserror != nullptr) {
            *syserror = error.syserror;
            return VARNELO_ARCHIVE_E_WRITE;
        }
    }
    VarneloWriter *w = nullptr;
    if (Create(flags, &w) != VARNELO_ARCHIVE_OK) return VARNELO_ARCHIVE_E_NO_MEMORY;
    w->path = CopyText(path);
    if (w->path == nullptr) {
        platform::MemFree(w, sizeof *w);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    *writer = w;
    return VARNELO_ARCHIVE_OK;
}

} // namespace

extern "C" {

VARNELO_ARCHIVE_API int32_t varnelo_writer_create(const char *path, uint32_t flags, VarneloWriter **writer) {
    int32_t syserror = 0;
    return CreateOnPath(path, flags, writer, &syserror);
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_create_ex(const char *path, uint32_t flags, VarneloWriter **writer,
                                                     VarneloFailure *failure) {
    if (!varnelo::archive::StartFailure(failure)) {
        if (writer != nullptr) *writer = nullptr;
        return VARNELO_ARCHIVE_E_ARGUMENT;
    }
    int32_t syserror = 0;
    const int32_t status = CreateOnPath(path, flags, writer, &syserror);
    return varnelo::archive::EndFailure(failure, status, status == VARNELO_ARCHIVE_E_WRITE ? syserror : 0, nullptr);
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_create_sink(VarneloWriteSink sink, void *context, uint32_t flags,
                                                       VarneloWriter **writer) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *writer = nullptr;
    if (sink == nullptr || (flags & ~VARNELO_WRITE_ENCIPHERED) != 0) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = nullptr;
    if (Create(flags, &w) != VARNELO_ARCHIVE_OK) return VARNELO_ARCHIVE_E_NO_MEMORY;
    w->sink = sink;
    w->sinkcontext = context;
    *writer = w;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_set_header(VarneloWriter *writer,
                                                      const uint8_t header[VARNELO_HEADER_SIZE]) {
    if (writer == nullptr || header == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    std::memcpy(writer->header, header, container::kHeaderBytes);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_set_layout(VarneloWriter *writer, uint64_t tableoffset,
                                                      uint32_t alignment) {
    if (writer == nullptr || alignment == 0 || alignment > (1u << 31)) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    if (tableoffset >= kFourGiB) {
        Say(writer, "the item table offset %llu is past the first 4 GiB (4294967296 bytes)",
            static_cast<unsigned long long>(tableoffset));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    writer->tableoffset = tableoffset;
    writer->alignment = alignment;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_add(VarneloWriter *writer, VarneloWriterItem *item, uint32_t *index) {
    if (writer == nullptr || item == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = writer;
    if (w->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    if (item->source > VARNELO_SOURCE_CALLBACK || item->placement > VARNELO_PLACE_AT ||
        item->taillength >= container::kBlockBytes ||
        (item->taillength > 0 && item->tail == nullptr) ||
        (item->source == VARNELO_SOURCE_MEMORY && item->data == nullptr && item->size > 0) ||
        (item->source == VARNELO_SOURCE_FILE && item->path == nullptr) ||
        (item->source == VARNELO_SOURCE_CALLBACK && item->read == nullptr) ||
        (w->recordsource != nullptr && (item->record != nullptr || item->maintype != nullptr || item->subtype != nullptr)))
        return VARNELO_ARCHIVE_E_ARGUMENT;
    if (w->count >= kMaxRecords) {
        Say(w, "the item table cannot hold more than %llu records", static_cast<unsigned long long>(kMaxRecords));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    uint64_t size = item->source == VARNELO_SOURCE_NONE ? 0 : item->size;
    char *path = nullptr;
    if (item->source == VARNELO_SOURCE_FILE) {
        platform::WriterFile file;
        bool not_regular = false;
        int32_t syserror = 0;
        if (!platform::OpenSourceFile(item->path, &file, &size, &not_regular, &syserror)) {
            if (not_regular) {
                Say(w, "cannot read '%s': it is not a regular file", item->path);
                return VARNELO_ARCHIVE_E_NOT_REGULAR;
            }
            return SayErrno(w, VARNELO_ARCHIVE_E_SOURCE, "cannot read", item->path, syserror);
        }
        platform::CloseSourceFile(file);
        item->size = size;
        path = CopyText(item->path);
        if (path == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    if (size > UINT32_MAX) {
        Say(w, "record %u: its %llu bytes are more than the 4294967295 that a length can hold", w->count,
            static_cast<unsigned long long>(size));
        FreeText(path);
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    if (w->enciphered && item->taillength > container::WholeBlocks(size) - size) {
        FreeText(path);
        return VARNELO_ARCHIVE_E_ARGUMENT;
    }
    if (w->count == w->recordcap) {
        const size_t cap = w->recordcap < 16 ? 16 : 2 * w->recordcap;
        const bool keeps_table = w->recordsource == nullptr;
        Record *records = static_cast<Record *>(platform::MemAlloc(cap * sizeof(Record)));
        uint8_t *table = keeps_table ? static_cast<uint8_t *>(platform::MemAlloc(cap * container::kRecordBytes)) : nullptr;
        if (records == nullptr || (keeps_table && table == nullptr)) {
            if (records != nullptr) platform::MemFree(records, cap * sizeof(Record));
            if (table != nullptr) platform::MemFree(table, cap * container::kRecordBytes);
            FreeText(path);
            Say(w, "out of memory");
            return VARNELO_ARCHIVE_E_NO_MEMORY;
        }
        if (w->count > 0) {
            std::memcpy(records, w->records, size_t{w->count} * sizeof(Record));
            platform::MemFree(w->records, w->recordcap * sizeof(Record));
            if (keeps_table) {
                std::memcpy(table, w->table, size_t{w->count} * container::kRecordBytes);
                platform::MemFree(w->table, w->recordcap * container::kRecordBytes);
            }
        }
        w->records = records;
        w->table = table;
        w->recordcap = cap;
    }
    Record &rec = w->records[w->count];
    std::memset(&rec, 0, sizeof rec);
    rec.source = item->source;
    rec.placement = item->placement;
    rec.data = item->data;
    rec.path = path;
    rec.read = item->read;
    rec.context = item->context;
    rec.size = size;
    rec.offset = item->offset;
    rec.storelen = item->storelen;
    rec.filelen = item->filelen;
    rec.taillength = item->taillength;
    if (item->taillength > 0) std::memcpy(rec.tail, item->tail, item->taillength);
    if (w->recordsource == nullptr) {
        uint8_t *bytes = w->table + size_t{w->count} * container::kRecordBytes;
        if (item->record != nullptr) std::memcpy(bytes, item->record, container::kRecordBytes);
        else std::memset(bytes, 0, container::kRecordBytes);
        if (item->maintype != nullptr)
            std::memcpy(bytes + container::kRecordMainType, item->maintype, container::kMainTypeBytes);
        if (item->subtype != nullptr)
            std::memcpy(bytes + container::kRecordSubType, item->subtype, container::kSubTypeBytes);
    }
    if (index != nullptr) *index = w->count;
    ++w->count;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_source_records(VarneloWriter *writer, VarneloRecordSource source,
                                                          void *context) {
    if (writer == nullptr || source == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen || writer->count > 0) return VARNELO_ARCHIVE_E_STATE;
    writer->recordsource = source;
    writer->recordcontext = context;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_add_raw(VarneloWriter *writer, uint64_t offset, uint64_t length,
                                                   VarneloReadSource read, void *context) {
    if (writer == nullptr || offset + length < offset) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    void *raws = writer->raws;
    if (!Grow(&raws, &writer->rawcap, writer->rawcount + 1, sizeof(Raw))) {
        Say(writer, "out of memory");
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    writer->raws = static_cast<Raw *>(raws);
    writer->raws[writer->rawcount++] = Raw{offset, length, read, context};
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_finish(VarneloWriter *writer) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = writer;
    if (w->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    w->message[0] = '\0';
    w->state = State::kFailed;
    if (w->count > 0 && w->table == nullptr && w->recordsource == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    int32_t status = Layout(w);
    if (status != VARNELO_ARCHIVE_OK) return status;
    VarneloOutputError error;
    if (w->path != nullptr) {
        // The listener hears of the name before the file exists, so that no
        // moment passes with a file it does not know of.
        if (!platform::OpenOutputFile(w->path, OutputFlags(w->flags), &Announce, w, &w->out, &error)) {
            switch (error.status) {
            case VARNELO_ARCHIVE_E_EXISTS:
                Say(w, "'%s' exists (it is replaced only when asked)", w->path);
                return VARNELO_ARCHIVE_E_EXISTS;
            case VARNELO_ARCHIVE_E_NOT_REGULAR:
            case VARNELO_ARCHIVE_E_NO_MEMORY:
                Say(w, "cannot write '%s': %s", w->path, error.reason);
                return error.status;
            case VARNELO_ARCHIVE_E_WRITE:
                Say(w, "cannot make a temporary file beside '%s': %s", w->path, error.reason);
                return VARNELO_ARCHIVE_E_WRITE;
            default:
                Say(w, "cannot write '%s': %s", w->path, error.reason);
                return VARNELO_ARCHIVE_E_WRITE;
            }
        }
    }
    status = WriteAll(w);
    if (status == VARNELO_ARCHIVE_OK && w->path != nullptr && !platform::FinishOutputFile(w->out, &error)) {
        Say(w, "cannot write '%s': %s", TempName(w), error.reason);
        status = VARNELO_ARCHIVE_E_WRITE;
    }
    if (status != VARNELO_ARCHIVE_OK) {
        if (w->path != nullptr) DropTemp(w);
        return status;
    }
    w->state = State::kWritten;
    if (w->path == nullptr) {
        w->state = State::kDone;
        return VARNELO_ARCHIVE_OK;
    }
    if ((w->flags & VARNELO_WRITE_DEFER_PUBLISH) != 0) return VARNELO_ARCHIVE_OK;
    return varnelo_writer_publish(w);
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_publish(VarneloWriter *writer) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = writer;
    if (w->state != State::kWritten || w->path == nullptr) return VARNELO_ARCHIVE_E_STATE;
    VarneloOutputError error;
    platform::OutputFile *out = w->out;
    w->out = nullptr;
    if (!platform::PublishOutputFile(out, &error)) {
        int32_t status = VARNELO_ARCHIVE_E_WRITE;
        if (error.status == VARNELO_ARCHIVE_E_EXISTS) {
            Say(w, "'%s' exists (it is replaced only when asked)", w->path);
            status = VARNELO_ARCHIVE_E_EXISTS;
        } else {
            Say(w, "cannot rename the new container to '%s': %s", w->path, error.reason);
        }
        w->announced = false;
        w->state = State::kFailed;
        return status;
    }
    w->announced = false;
    w->state = State::kDone;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_watch_temp(VarneloWriter *writer, VarneloTempListener listener,
                                                      void *context) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    writer->listener = listener;
    writer->listenercontext = context;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API const char *varnelo_writer_message(const VarneloWriter *writer) {
    return writer == nullptr ? "" : writer->message;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_result(const VarneloWriter *writer, VarneloWriteResult *result) {
    if (writer == nullptr || result == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kDone && writer->state != State::kWritten) return VARNELO_ARCHIVE_E_STATE;
    std::memset(result, 0, sizeof *result);
    result->filesize = writer->filesize;
    result->itemcount = writer->count;
    result->itemoffset = static_cast<uint32_t>(writer->tableoffset);
    result->enciphered = writer->enciphered ? 1 : 0;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_placed(const VarneloWriter *writer, uint32_t index, uint32_t *offset,
                                                  uint32_t *storelen, uint32_t *filelen) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kDone && writer->state != State::kWritten) return VARNELO_ARCHIVE_E_STATE;
    if (index >= writer->count) return VARNELO_ARCHIVE_E_RANGE;
    const Record &rec = writer->records[index];
    if (offset != nullptr) *offset = static_cast<uint32_t>(rec.offset);
    if (storelen != nullptr) *storelen = rec.storelen;
    if (filelen != nullptr) *filelen = rec.filelen;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API void varnelo_writer_free(VarneloWriter *writer) {
    if (writer == nullptr) return;
    VarneloWriter *w = writer;
    if (w->out != nullptr) DropTemp(w);
    for (uint32_t i = 0; i < w->count; ++i) FreeText(w->records[i].path);
    if (w->records != nullptr) platform::MemFree(w->records, w->recordcap * sizeof(Record));
    if (w->table != nullptr) platform::MemFree(w->table, w->recordcap * container::kRecordBytes);
    if (w->raws != nullptr) platform::MemFree(w->raws, w->rawcap * sizeof(Raw));
    FreeText(w->path);
    platform::MemFree(w, sizeof *w);
}

} // extern "C"
