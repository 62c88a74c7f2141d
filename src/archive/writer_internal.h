// The writer's private parts, shared by its four files: the writer itself
// (struct VarneloWriter, the records and raw runs it notes) and what each
// mechanism offers the others. writer.cpp holds the varnelo_writer_* calls
// and the layout, writer_output.cpp the output with its holes,
// writer_regions.cpp the reading of a region's plain bytes and
// writer_sweep.cpp the writing of the regions in file order by precedence.
//
// Written against the C library alone: no exception, no C++ runtime.
#pragma once

#include <cstddef>
#include <cstdint>

#include "container/format.h"
#include "platform/output.h"
#include "platform/writer_file.h"
#include "varnelo_archive.h"

namespace varnelo::archive::writer {

constexpr uint64_t kFourGiB = uint64_t{1} << 32;
constexpr uint64_t kMaxRecords = container::kItemCountLimit - 1; // 4194303
constexpr size_t kChunkBytes = size_t{4} << 20;                  // the one staging block
constexpr size_t kMessageBytes = 640;

inline void PutLe32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

inline uint64_t RoundUp(uint64_t v, uint64_t boundary) { return (v + boundary - 1) / boundary * boundary; }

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

// Writes the fields the layout sets (the lengths and the offset) into
// `record`, a record's 1024 bytes.
inline void PutPlacement(uint8_t *record, const Record &rec) {
    PutLe32(record + container::kRecordStoreLen, rec.storelen);
    PutLe32(record + container::kRecordFileLen, rec.filelen);
    PutLe32(record + container::kRecordOffset, static_cast<uint32_t>(rec.offset));
}

} // namespace varnelo::archive::writer

struct VarneloWriter {
    uint32_t flags;
    bool enciphered;
    varnelo::archive::writer::State state;
    char *path;             // path target (owned), or null
    VarneloWriteSink sink;  // sink target
    void *sinkcontext;
    uint8_t header[varnelo::container::kHeaderBytes];
    uint64_t tableoffset;
    uint32_t alignment;
    uint8_t *table;         // count records of 1024 bytes (capacity `tablecap`); null with a record source
    VarneloRecordSource recordsource; // gives the records' bytes at the finish instead of `table`
    void *recordcontext;
    size_t tablecap;
    varnelo::archive::writer::Record *records;
    size_t recordcap;
    uint32_t count;
    varnelo::archive::writer::Raw *raws;
    size_t rawcap;
    size_t rawcount;
    uint64_t filesize;      // after the layout
    varnelo::platform::OutputFile *out; // the path target's file while it is written
    VarneloTempListener listener; // hears of the temporary file
    void *listenercontext;
    bool announced;               // the listener knows of a temporary file
    void *kept;                   // state of an edit that its sources read (WriterKeep), or null
    size_t keptbytes;
    bool touched;                 // given a header or a layout
    VarneloWriteProgress progress; // hears how far the finish has come (tools only)
    void *progresscontext;
    char message[varnelo::archive::writer::kMessageBytes];
};

namespace varnelo::archive::writer {

// ---- Messages (writer.cpp) ----

// Sets the writer's message, as printf() formats it.
void Say(VarneloWriter *w, const char *format, ...) __attribute__((format(printf, 2, 3)));

// "record 3 ("MAIN" "SUB")" for messages.
void RecordName(const VarneloWriter *w, uint32_t index, char *out, size_t size);

// Sets the message "WHAT 'PATH': the system's words for `syserror`".
// Returns `status`.
int32_t SayErrno(VarneloWriter *w, int32_t status, const char *what, const char *path, int32_t syserror);

// The temporary file's path, for messages.
const char *TempName(const VarneloWriter *w);

// ---- The output: a sink, or the temporary file; zero runs become holes
// (writer_output.cpp) ----

struct Emitter {
    VarneloWriter *w;
    uint64_t sent;   // bytes handed to the target
    uint64_t zeros;  // zero bytes held back after them
    int32_t status;  // OK until something failed
};

// The next `length` bytes of the file. Whole pages of zeros are held back,
// so that runs of them can become holes. Returns false with e->status set
// (and the message told) on failure.
bool Put(Emitter *e, const uint8_t *data, size_t length);

// The next `length` bytes of the file are zeros: held back as well.
void PutZeros(Emitter *e, uint64_t length);

// Hands on the zeros held back: as a hole when there are enough of them.
bool FlushZeros(Emitter *e);

// ---- Reading a region's plain contents (writer_regions.cpp) ----

struct Reader {
    VarneloWriter *w;
    uint32_t open_index;  // the record whose file is open, or UINT32_MAX
    platform::WriterFile file;
    uint32_t record_index; // the record in `record` (with a record source), or UINT32_MAX
    uint8_t record[container::kRecordBytes];
};

// Closes the record file the reader holds open, if any.
void CloseReader(Reader *r);

// Opens `path`, a record's file, for reading. Returns OK with the handle and
// its size; `not_regular` when it is a folder, device or the like, or
// SOURCE for a failure of the system, told.
int32_t OpenSource(VarneloWriter *w, const char *path, platform::WriterFile *file, uint64_t *size,
                   int32_t not_regular);

// The kinds of region, in precedence order.
enum class Kind : uint8_t { kHeader, kTable, kItem, kRaw };

struct Region {
    uint64_t start;
    uint64_t length;
    uint32_t rank;  // precedence: lower wins
    Kind kind;
    uint32_t index; // record or raw run
};

// Fills `out` with the plain bytes of `region` at [position, position +
// length). Returns OK or the failure, told.
int32_t ReadRegion(Reader *r, const Region &region, uint64_t position, uint8_t *out, size_t length);

// ---- The sweep over the regions in file order (writer_sweep.cpp) ----

// Writes the laid-out container to the target, region by region in file
// order. Returns OK or the failure, told.
int32_t WriteAll(VarneloWriter *w);

// Tells the progress listener, if any, that the file's first `written`
// bytes are done, the last of them record `index`'s (or none's).
inline void TellProgress(const VarneloWriter *w, uint64_t written, uint32_t index) {
    if (w->progress != nullptr) w->progress(w->progresscontext, written, w->filesize, index);
}

} // namespace varnelo::archive::writer
