// The writer's output: the bytes of the file in order, to the caller's sink
// or the temporary file, with long runs of zeros handed on as holes.
//
// Written against the C library alone: no exception, no C++ runtime.
#include <cstring>

#include "archive/writer_internal.h"
#include "platform/output.h"

namespace varnelo::archive::writer {
namespace {

constexpr size_t kPageBytes = 4096;                              // unit of the zero test
constexpr uint64_t kHoleBytes = 65536;                           // zero runs this long become holes

const uint8_t kZeros[kHoleBytes] = {};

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

bool IsZero(const uint8_t *p, size_t n) { return p[0] == 0 && std::memcmp(p, kZeros, n) == 0; }

} // namespace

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

// The next `length` bytes of the file. Whole pages of zeros are held back,
// so that runs of them can become holes.
bool Put(Emitter *e, const uint8_t *data, size_t length) {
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

// Zeros are held back whole, to be handed on as a hole or as bytes.
void PutZeros(Emitter *e, uint64_t length) { e->zeros += length; }

} // namespace varnelo::archive::writer
