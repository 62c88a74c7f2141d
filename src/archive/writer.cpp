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
// This file holds the calls, the messages and the layout; the output with
// its holes is writer_output.cpp, the reading of a region's plain bytes
// writer_regions.cpp and the sweep in file order writer_sweep.cpp.
//
// Written against the C library alone: no exception, no C++ runtime.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "archive/edit.h"
#include "archive/encipher.h"
#include "archive/failure.h"
#include "archive/writer_internal.h"
#include "container/format.h"
#include "platform/output.h"
#include "platform/platform.h"
#include "platform/writer_file.h"
#include "varnelo_archive.h"

namespace varnelo::archive::writer {
namespace {

// Bits outside this set make the path-based create calls fail with ARGUMENT.
constexpr uint32_t kKnownFlags =
    VARNELO_WRITE_ENCIPHERED | VARNELO_WRITE_REPLACE | VARNELO_WRITE_DEFER_PUBLISH;

// Grows `*block` (of `*capacity` elements of `width` bytes) to hold at least
// `needed`; what lies past the old elements is left unset. Returns false
// when memory cannot be had (the block is unchanged).
bool Grow(void **block, size_t *capacity, size_t needed, size_t width) {
    if (needed <= *capacity) return true;
    // Capacity starts at 16 and doubles, so adding one element at a time copies seldom: the 17th
    // element moves the block to 32, the 33rd to 64.
    size_t capacity2 = *capacity < 16 ? 16 : *capacity;
    while (capacity2 < needed) capacity2 *= 2;
    void *fresh = platform::MemAlloc(capacity2 * width);
    if (fresh == nullptr) return false;
    if (*block != nullptr) {
        // All of the old capacity is copied, not just the elements in use, since the function is
        // not told how many there are. The old block is gone afterwards, so callers must store the
        // new pointer.
        std::memcpy(fresh, *block, *capacity * width);
        platform::MemFree(*block, *capacity * width);
    }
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
    // MemFree wants the size that was allocated, and this works it out from the text again. A text
    // from CopyText must therefore not be shortened or lengthened before it is freed.
    if (text != nullptr) platform::MemFree(text, std::strlen(text) + 1);
}

// A tag as the tools show it: printable ASCII as it is, \0, \\ and \xNN,
// without the NUL padding at its end. `out` holds 4 * width + 1 bytes.
void TagText(const uint8_t *tag, size_t width, char *out) {
    // Only the zeros at the end are dropped. The four bytes 'A', 0, 'B', 0 come out as A\0B, and a
    // tag of zeros alone as an empty text.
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
            // Space and the double quote come here as well, as \x20 and \x22, so a tag shown
            // between quotes has a clear end. Four characters for one byte is the longest form,
            // which is where the size of `out` comes from.
            static const char kHex[] = "0123456789abcdef";
            *p++ = '\\';
            *p++ = 'x';
            *p++ = kHex[c >> 4];
            *p++ = kHex[c & 15];
        }
    }
    *p = '\0';
}

} // namespace

// Replaces the writer's message, cut to fit. No argument may point into w->message, because
// vsnprintf must not read from the buffer it writes.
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
    // The tags come from the writer's own table or, with a record source, from a fresh call to it.
    // If that call fails the message makes do with the number, so that naming a record cannot
    // itself become an error.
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

// Hands `status` back unchanged, so that a caller can tell the message and return in one
// statement.
int32_t SayErrno(VarneloWriter *w, int32_t status, const char *what, const char *path, int32_t syserror) {
    char why[256];
    platform::SystemMessage(syserror, why, sizeof why);
    Say(w, "%s '%s': %s", what, path, why);
    return status;
}

// The temporary file's path, for messages.
const char *TempName(const VarneloWriter *w) {
    // Falls back on the target's path when no output is open or it has no temporary name, so a
    // message has a path to show for a writer made with one. Call it before DropTemp(), which
    // clears w->out.
    const char *temp = w->out != nullptr ? platform::OutputFileTemp(w->out) : nullptr;
    return temp != nullptr ? temp : w->path;
}

namespace {

// Passes the temporary file's name (or null) on to the writer's listener.
void Announce(void *context, const char *temp) {
    // The output layer calls this with the writer as its context, as varnelo_writer_finish
    // arranged. The `announced` flag is kept even when no listener is set.
    VarneloWriter *w = static_cast<VarneloWriter *>(context);
    if (w->listener != nullptr) w->listener(w->listenercontext, temp);
    w->announced = temp != nullptr;
}

// Removes the temporary file (if any); the listener hears that it is gone.
void DropTemp(VarneloWriter *w) {
    platform::DiscardOutputFile(w->out);
    // Cleared so that varnelo_writer_free does not discard the same output a second time.
    w->out = nullptr;
    w->announced = false;
}

// The output layer's flags for the writer's `flags`: a container is always
// flushed to the disk before it is published.
uint32_t OutputFlags(uint32_t flags) {
    // Of the writer's flags only REPLACE is passed on. ENCIPHERED and DEFER_PUBLISH are dealt with
    // by the writer itself.
    return VARNELO_OUTPUT_SYNC | ((flags & VARNELO_WRITE_REPLACE) != 0 ? VARNELO_OUTPUT_REPLACE : 0u);
}

// Lays the records out and checks the limits. Returns OK, or LIMIT told.
int32_t Layout(VarneloWriter *w) {
    char name[128];
    const uint64_t tablebytes = uint64_t{w->count} * container::kRecordBytes;
    if (w->count > kMaxRecords) {
        Say(w, "the item table would hold %u records, more than the %llu a reader accepts", w->count,
            static_cast<unsigned long long>(kMaxRecords));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    // A table without records takes no room, so its offset is not held against the limit and does
    // not lengthen the file.
    if (w->count > 0 && w->tableoffset + tablebytes > kFourGiB) {
        Say(w, "the item table (%u records at offset %llu) would end at byte %llu, past the first 4 GiB "
               "(4294967296 bytes) within which it must lie",
            w->count, static_cast<unsigned long long>(w->tableoffset),
            static_cast<unsigned long long>(w->tableoffset + tablebytes));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    // The file reaches at least to the end of the header, and further if the table ends later.
    // Records placed automatically start from there, so they land behind both.
    uint64_t end = container::kHeaderBytes;
    if (w->count > 0 && w->tableoffset + tablebytes > end) end = w->tableoffset + tablebytes;
    uint64_t cursor = end;
    for (uint32_t i = 0; i < w->count; ++i) {
        Record &rec = w->records[i];
        // An enciphered record takes up whole blocks and its tail lies inside the last one, which
        // varnelo_writer_add has checked, so the tail is not added. In a plain container the tail
        // follows the data and needs its own bytes: size 20 with a tail of 4 takes 24.
        rec.footprint = w->enciphered ? container::WholeBlocks(rec.size) : rec.size + rec.taillength;
        if (rec.placement == VARNELO_PLACE_AUTO) {
            // With the cursor at 1000 and an alignment of 512 the record goes to 1024. If it takes
            // 100 bytes the cursor moves to 1124 and the next record goes to 1536.
            rec.offset = RoundUp(cursor, w->alignment);
            // The cast loses nothing, since varnelo_writer_add refuses sizes above UINT32_MAX. A
            // record placed by the caller keeps the lengths it was given.
            rec.storelen = static_cast<uint32_t>(rec.size);
            rec.filelen = static_cast<uint32_t>(rec.size);
        }
        // The second test is needed for a record without bytes at exactly 4 GiB, which passes the
        // first but whose offset does not fit in 32 bits. It also catches an offset so large that
        // the sum would wrap.
        if (rec.offset + rec.footprint > kFourGiB || rec.offset >= kFourGiB) {
            RecordName(w, i, name, sizeof name);
            Say(w, "%s: its data would end at byte %llu, past the first 4 GiB (4294967296 bytes) within which "
                   "item data must lie",
                name, static_cast<unsigned long long>(rec.offset + rec.footprint));
            return VARNELO_ARCHIVE_E_LIMIT;
        }
        // The cursor only moves forward. A record the caller placed early in the file does not
        // pull later automatic ones back, and one without bytes does not push them on.
        if (rec.footprint > 0 && rec.offset + rec.footprint > cursor) cursor = rec.offset + rec.footprint;
        if (rec.footprint > 0 && rec.offset + rec.footprint > end) end = rec.offset + rec.footprint;
        // With a record source the fields go in as the table is written.
        if (w->table != nullptr) PutPlacement(w->table + size_t{i} * container::kRecordBytes, rec);
    }
    // Raw runs come after the records are placed, so they can lengthen the file but do not move a
    // record. They are not held to the 4 GiB limit here.
    for (size_t j = 0; j < w->rawcount; ++j)
        if (w->raws[j].offset + w->raws[j].length > end) end = w->raws[j].offset + w->raws[j].length;
    // Written last and over whatever varnelo_writer_set_header put there, so the header's count
    // and table offset agree with the layout. Its other bytes stay as the caller gave them.
    PutLe32(w->header + container::kHeaderItemCount, w->count);
    PutLe32(w->header + container::kHeaderItemOffset, static_cast<uint32_t>(w->tableoffset));
    w->filesize = end;
    return VARNELO_ARCHIVE_OK;
}

int32_t Create(uint32_t flags, VarneloWriter **writer) {
    void *block = platform::MemAlloc(sizeof(VarneloWriter));
    if (block == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    // Built in place with its members initialised. The block is later given back through MemFree
    // without a destructor call, so no member may need one.
    VarneloWriter *w = new (block) VarneloWriter{};
    w->flags = flags;
    w->enciphered = (flags & VARNELO_WRITE_ENCIPHERED) != 0;
    w->state = State::kOpen;
    std::memcpy(w->header, container::kSignature, container::kSignatureBytes);
    // Unless varnelo_writer_set_layout says otherwise, the table follows the header at once and
    // the records are packed without gaps.
    w->tableoffset = container::kHeaderBytes;
    w->alignment = 1;
    w->out = nullptr;
    *writer = w;
    return VARNELO_ARCHIVE_OK;
}

// The start of varnelo_writer_create(), with the system's code in
// `*syserror` when the target cannot be looked at (0 for every other result).
int32_t CreateOnPath(const char *path, uint32_t flags, VarneloWriter **writer, int32_t *syserror) {
    // `*syserror` is written only where the system refused the target, so callers set it to 0
    // first.
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *writer = nullptr;
    if (path == nullptr || path[0] == '\0' || (flags & ~kKnownFlags) != 0) return VARNELO_ARCHIVE_E_ARGUMENT;
    // A target that exists without REPLACE, or is no regular file, is refused
    // now; so is one whose folder the system cannot reach (a path through a
    // file, say), with the system's code. What else goes wrong is told by
    // the finish, with the reason.
    VarneloOutputError error;
    // This look is only an early answer. The target may change before the finish, so
    // varnelo_writer_finish and varnelo_writer_publish handle EXISTS again.
    if (!platform::CheckOutputPath(path, OutputFlags(flags), &error)) {
        if (error.status == VARNELO_ARCHIVE_E_EXISTS || error.status == VARNELO_ARCHIVE_E_NOT_REGULAR)
            return error.status;
        // A failure without a system code does not stop the creation here; the finish tries the
        // path again and can put the reason into the message.
        if (error.syserror != 0 && syserror != nullptr) {
            *syserror = error.syserror;
            return VARNELO_ARCHIVE_E_WRITE;
        }
    }
    VarneloWriter *w = nullptr;
    if (Create(flags, &w) != VARNELO_ARCHIVE_OK) return VARNELO_ARCHIVE_E_NO_MEMORY;
    w->path = CopyText(path);
    if (w->path == nullptr) {
        // The caller gets no writer on this path and so could not free it; it is released here.
        platform::MemFree(w, sizeof *w);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    *writer = w;
    return VARNELO_ARCHIVE_OK;
}

} // namespace

} // namespace varnelo::archive::writer

using namespace varnelo::archive::writer;
namespace container = varnelo::container;
namespace platform = varnelo::platform;

extern "C" {

VARNELO_ARCHIVE_API int32_t varnelo_writer_create(const char *path, uint32_t flags, VarneloWriter **writer) {
    int32_t syserror = 0;
    // The system's code is dropped, since this form has no place for it; varnelo_writer_create_ex
    // passes it on.
    return CreateOnPath(path, flags, writer, &syserror);
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_create_ex(const char *path, uint32_t flags, VarneloWriter **writer,
                                                     VarneloFailure *failure) {
    // The failure structure is checked before anything else happens. If it is refused, `*writer`
    // is still set to null, as for the other failures.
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
    // REPLACE and DEFER_PUBLISH concern a file at a path, which a sink does not have, so they are
    // refused.
    if (sink == nullptr || (flags & ~VARNELO_WRITE_ENCIPHERED) != 0) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = nullptr;
    if (Create(flags, &w) != VARNELO_ARCHIVE_OK) return VARNELO_ARCHIVE_E_NO_MEMORY;
    // w->path stays null, and that is how the finish knows there is no file to open, flush or
    // publish.
    w->sink = sink;
    w->sinkcontext = context;
    *writer = w;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_set_header(VarneloWriter *writer, const uint8_t header[VARNELO_HEADER_SIZE]) {
    if (writer == nullptr || header == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    // The bytes are taken over unchecked, the signature included, so they replace the one Create()
    // put there.
    std::memcpy(writer->header, header, container::kHeaderBytes);
    writer->touched = true;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_set_layout(VarneloWriter *writer, uint64_t tableoffset,
                                                      uint32_t alignment) {
    // The alignment may be any number from 1 to 2^31 and is not required to be a power of two.
    // Zero is refused, as there is no multiple of it to round up to.
    if (writer == nullptr || alignment == 0 || alignment > (1u << 31)) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    if (tableoffset >= kFourGiB) {
        Say(writer, "the item table offset %llu is past the first 4 GiB (4294967296 bytes)",
            static_cast<unsigned long long>(tableoffset));
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    writer->tableoffset = tableoffset;
    writer->alignment = alignment;
    writer->touched = true;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_add(VarneloWriter *writer, VarneloWriterItem *item, uint32_t *index) {
    if (writer == nullptr || item == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = writer;
    if (w->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    // SOURCE_CALLBACK and PLACE_AT are the highest values accepted, so a new kind needs this test
    // changed. With a record source set, an item may bring no record or tags of its own, because
    // no table is kept to put them in.
    if (item->source > VARNELO_SOURCE_CALLBACK || item->placement > VARNELO_PLACE_AT || item->taillength >= container::kBlockBytes ||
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
    // An item without a source has no data, whatever its size field says.
    uint64_t size = item->source == VARNELO_SOURCE_NONE ? 0 : item->size;
    char *path = nullptr;
    if (item->source == VARNELO_SOURCE_FILE) {
        platform::WriterFile file;
        // Opened only to learn the size and to report an unusable file now; it is closed at once
        // and just the path is kept. The size found also goes back to the caller in item->size,
        // even if a later step refuses the item.
        const int32_t status = OpenSource(w, item->path, &file, &size, VARNELO_ARCHIVE_E_NOT_REGULAR);
        if (status != VARNELO_ARCHIVE_OK) return status;
        platform::CloseSourceFile(file);
        item->size = size;
        path = CopyText(item->path);
        if (path == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    // From here on `path` may be an allocated copy, so every early return has to free it.
    if (size > UINT32_MAX) {
        Say(w, "record %u: its %llu bytes are more than the 4294967295 that a length can hold", w->count,
            static_cast<unsigned long long>(size));
        FreeText(path);
        return VARNELO_ARCHIVE_E_LIMIT;
    }
    // The tail of an enciphered record must fit into the filler of its last block. With 16-byte
    // blocks, 20 bytes of data leave room for 12, and 32 bytes leave room for none.
    if (w->enciphered && item->taillength > container::WholeBlocks(size) - size) {
        FreeText(path);
        return VARNELO_ARCHIVE_E_ARGUMENT;
    }
    void *records = w->records, *table = w->table;
    const bool grown = Grow(&records, &w->recordcap, size_t{w->count} + 1, sizeof(Record)) &&
                       (w->recordsource != nullptr ||
                        Grow(&table, &w->tablecap, size_t{w->count} + 1, container::kRecordBytes));
    // Stored even when growing failed: the first block may have moved and its old memory been
    // freed before the second one failed.
    w->records = static_cast<Record *>(records);
    w->table = static_cast<uint8_t *>(table);
    if (!grown) {
        FreeText(path);
        Say(w, "out of memory");
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    Record &rec = w->records[w->count];
    // Grow() leaves new elements unset, so the record is cleared before its fields are filled.
    std::memset(&rec, 0, sizeof rec);
    rec.source = item->source;
    rec.placement = item->placement;
    // Only the pointer is kept, not the bytes, so the caller's memory must stay valid and
    // unchanged until the finish. The tail, by contrast, is copied below.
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
        // The whole record goes in first and the tags after it, so a tag given separately wins
        // over the one in the record. The placement fields are filled in later by Layout().
        if (item->record != nullptr) std::memcpy(bytes, item->record, container::kRecordBytes);
        else std::memset(bytes, 0, container::kRecordBytes);
        if (item->maintype != nullptr)
            std::memcpy(bytes + container::kRecordMainType, item->maintype, container::kMainTypeBytes);
        if (item->subtype != nullptr)
            std::memcpy(bytes + container::kRecordSubType, item->subtype, container::kSubTypeBytes);
    }
    if (index != nullptr) *index = w->count;
    // Counted only once everything has succeeded, so a failed add leaves the writer with the
    // records it had.
    ++w->count;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_source_records(VarneloWriter *writer, VarneloRecordSource source,
                                                          void *context) {
    if (writer == nullptr || source == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    // Must come before the first record: varnelo_writer_add stops keeping a table once a source is
    // set, so switching later would leave records on both sides.
    if (writer->state != State::kOpen || writer->count > 0) return VARNELO_ARCHIVE_E_STATE;
    writer->recordsource = source;
    writer->recordcontext = context;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_add_raw(VarneloWriter *writer, uint64_t offset, uint64_t length,
                                                   VarneloReadSource read, void *context) {
    // The sum is tested for wrapping here, because Layout() adds the two without looking again.
    if (writer == nullptr || offset + length < offset) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    void *raws = writer->raws;
    if (!Grow(&raws, &writer->rawcap, writer->rawcount + 1, sizeof(Raw))) {
        Say(writer, "out of memory");
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    writer->raws = static_cast<Raw *>(raws);
    // Runs are kept in the order they are added.
    writer->raws[writer->rawcount++] = Raw{offset, length, read, context};
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_finish(VarneloWriter *writer) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = writer;
    if (w->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    w->message[0] = '\0';
    // Set before any work, so that each early return below leaves the writer failed. A finish can
    // be tried once only; a second call gets STATE.
    w->state = State::kFailed;
    if (w->count > 0 && w->table == nullptr && w->recordsource == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    int32_t status = Layout(w);
    if (status != VARNELO_ARCHIVE_OK) return status;
    VarneloOutputError error;
    if (w->path != nullptr) {
        // The listener hears of the name before the file exists, so that no
        // moment passes with a file it does not know of.
        if (!platform::OpenOutputFile(w->path, OutputFlags(w->flags), &Announce, w, &w->out, &error)) {
            // EXISTS gets its own wording, NOT_REGULAR and NO_MEMORY keep their status, and
            // whatever else the output layer reports reaches the caller as WRITE.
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
    // The file is finished only after every byte was written, and before it can be published under
    // its final name.
    if (status == VARNELO_ARCHIVE_OK && w->path != nullptr && !platform::FinishOutputFile(w->out, &error)) {
        Say(w, "cannot write '%s': %s", TempName(w), error.reason);
        status = VARNELO_ARCHIVE_E_WRITE;
    }
    if (status != VARNELO_ARCHIVE_OK) {
        // The message has been told by now, and TempName() needed the output that this call drops.
        if (w->path != nullptr) DropTemp(w);
        return status;
    }
    // varnelo_writer_publish accepts only this state, so it must be set before the call at the
    // end.
    w->state = State::kWritten;
    if (w->path == nullptr) {
        w->state = State::kDone;
        return VARNELO_ARCHIVE_OK;
    }
    // The container is complete but still under its temporary name. The caller then calls
    // varnelo_writer_publish, or varnelo_writer_free to drop it.
    if ((w->flags & VARNELO_WRITE_DEFER_PUBLISH) != 0) return VARNELO_ARCHIVE_OK;
    return varnelo_writer_publish(w);
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_publish(VarneloWriter *writer) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloWriter *w = writer;
    if (w->state != State::kWritten || w->path == nullptr) return VARNELO_ARCHIVE_E_STATE;
    VarneloOutputError error;
    platform::OutputFile *out = w->out;
    // Given up before the call, so that varnelo_writer_free does not discard the output again,
    // whichever way publishing ends.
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
        // A failed publish is final: the writer no longer has the output, so another attempt gets
        // STATE.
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
    // The listener is used while the finish opens the output, so it has to be set before that.
    // Null takes a listener away.
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    writer->listener = listener;
    writer->listenercontext = context;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API const char *varnelo_writer_message(const VarneloWriter *writer) {
    // The text belongs to the writer: the next message overwrites it and varnelo_writer_free ends
    // it, so a caller that needs it longer must copy it.
    return writer == nullptr ? "" : writer->message;
}

VARNELO_ARCHIVE_API int32_t varnelo_writer_result(const VarneloWriter *writer, VarneloWriteResult *result) {
    if (writer == nullptr || result == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    // Available as soon as the container is written, so a caller that defers publishing can look
    // at the result before deciding.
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
    // Layout() has refused offsets of 4 GiB and above, so the cast loses nothing.
    if (offset != nullptr) *offset = static_cast<uint32_t>(rec.offset);
    if (storelen != nullptr) *storelen = rec.storelen;
    if (filelen != nullptr) *filelen = rec.filelen;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API void varnelo_writer_free(VarneloWriter *writer) {
    if (writer == nullptr) return;
    VarneloWriter *w = writer;
    // An output still held here was written but not published, so freeing the writer removes the
    // temporary file.
    if (w->out != nullptr) DropTemp(w);
    // The paths go first, since the records that point to them are freed next.
    for (uint32_t i = 0; i < w->count; ++i) FreeText(w->records[i].path);
    // Freed by capacity and not by count, because MemFree is told the size that Grow() allocated.
    if (w->records != nullptr) platform::MemFree(w->records, w->recordcap * sizeof(Record));
    if (w->table != nullptr) platform::MemFree(w->table, w->tablecap * container::kRecordBytes);
    if (w->raws != nullptr) platform::MemFree(w->raws, w->rawcap * sizeof(Raw));
    if (w->kept != nullptr) platform::MemFree(w->kept, w->keptbytes);
    FreeText(w->path);
    platform::MemFree(w, sizeof *w);
}

} // extern "C"

namespace varnelo::archive {

// A listener or an output path does not count as a change; records, raw runs, a record source, a
// kept block and calls that set the header or layout do.
bool WriterUntouched(const VarneloWriter *w) {
    return w->state == State::kOpen && !w->touched && w->count == 0 && w->rawcount == 0 &&
           w->recordsource == nullptr && w->kept == nullptr;
}

bool WriterEnciphered(const VarneloWriter *w) { return w->enciphered; }

// The text goes in as an argument and not as the format, so a percent sign in it is printed as it
// stands.
void WriterSay(VarneloWriter *w, const char *text) { Say(w, "%s", text); }

void WriterKeep(VarneloWriter *w, void *block, size_t bytes) {
    // The writer owns one kept block at a time and frees it when another replaces it or when the
    // writer is freed. The block must come from platform::MemAlloc with exactly `bytes` bytes, and
    // must not be the one already kept.
    if (w->kept != nullptr) platform::MemFree(w->kept, w->keptbytes);
    w->kept = block;
    w->keptbytes = bytes;
}

} // namespace varnelo::archive
