// The sweep over the regions in file order. Where regions overlap, the one
// of highest precedence (lowest rank) gives the bytes; an enciphered region
// is enciphered on its own block grid, counted from its own start.
//
// Written against the C library alone: no exception, no C++ runtime.
#include <utility>

#include "archive/encipher.h"
#include "archive/writer_internal.h"
#include "cipher/context.h"
#include "container/format.h"
#include "platform/platform.h"

namespace varnelo::archive::writer {
namespace {

// Writes file bytes [from, to) as `region` gives them.
int32_t EmitSpan(Reader *r, Emitter *e, const Region &region, uint64_t from, uint64_t to, uint8_t *chunk,
                 const cipher::CipherContext *contexts) {
    VarneloWriter *w = r->w;
    if (region.kind == Kind::kRaw && w->raws[region.index].read == nullptr) {
        PutZeros(e, to - from);
        TellProgress(w, to, VARNELO_WRITE_NO_RECORD);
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
        TellProgress(w, region.start + keep_to, region.kind == Kind::kItem ? region.index : VARNELO_WRITE_NO_RECORD);
        q += n;
    }
    return VARNELO_ARCHIVE_OK;
}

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
            std::swap(v[root], v[child]);
            root = child;
        }
    };
    for (size_t i = n / 2; i-- > 0;) sift(i, n);
    for (size_t end = n; end-- > 1;) {
        std::swap(v[0], v[end]);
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
            std::swap(items[parent], items[i]);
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
            std::swap(items[best], items[i]);
            i = best;
        }
    }
};

} // namespace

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
                    PutZeros(&emitter, next - at);
                    TellProgress(w, next, VARNELO_WRITE_NO_RECORD);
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
            PutZeros(&emitter, w->filesize - at);
            TellProgress(w, w->filesize, VARNELO_WRITE_NO_RECORD);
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

} // namespace varnelo::archive::writer
