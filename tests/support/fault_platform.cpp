// The test build's forwarding file of the platform layer (see fault.h).
#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "platform/platform.h"
#include "support/fault.h"

namespace varnelo::testing {
namespace {

// Must equal the number of Op enumerators, because an Op's integer value indexes calls and plans.
constexpr int kOps = 5;

struct Plan {
    uint64_t nth = 0; // 0: never
    bool from_then_on = false;
};

struct State {
    std::mutex mutex;
    uint64_t calls[kOps] = {};
    Plan plans[kOps];
    uint64_t short_nth = 0;
    uint32_t short_bytes = 0;
    bool short_fails = false;
    bool logging = false;
    std::vector<ReadRecord> reads;
    bool keep_freed = false;
    std::map<const void *, size_t> sizes; // live blocks allocated while keep_freed
    std::vector<FreedBlock> freed;
};

// A local static is built on first use, and only once even with several threads, so calls made
// during static initialization find it ready.
State &state() {
    static State s;
    return s;
}

// An open in-memory file. A handle is the address of its slot, so that one
// comparison tells an in-memory file from a native one.
struct MemoryFile {
    const uint8_t *data = nullptr;
    uint64_t size = 0;
    bool open = false;
};

constexpr size_t kMemorySlots = 16;

// The mutex guards the served map and the claiming and release of slots. Reads of an open slot go
// without it, since a slot is not reassigned until CloseFile() has released it.
struct Memory {
    std::mutex mutex;
    std::map<std::string, std::pair<const uint8_t *, size_t>> served;
    MemoryFile slots[kMemorySlots];
};

Memory &memory() {
    static Memory m;
    return m;
}

// The slot behind `file`, or null when it is a native handle.
MemoryFile *InMemory(platform::FileHandle file) {
    MemoryFile *slots = memory().slots;
    // Compared as integers, because a native handle need not point into the array. The division
    // then turns the address into an index: two slot sizes past the first gives 2.
    const auto at = reinterpret_cast<uintptr_t>(file);
    const auto first = reinterpret_cast<uintptr_t>(slots);
    if (at < first || at >= first + sizeof(MemoryFile) * kMemorySlots) return nullptr;
    return &slots[(at - first) / sizeof(MemoryFile)];
}

// Opens the in-memory file served under `path`. Returns null, with *served
// false, when no file is served there; null with *served true when every slot
// is taken.
platform::FileHandle OpenInMemory(const char *path, bool *served) {
    Memory &m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    *served = false;
    // A null path must stop here, before find() would build a std::string from it. *served stays
    // false, so the native backend receives it.
    if (path == nullptr || m.served.empty()) return nullptr;
    const auto found = m.served.find(path);
    if (found == m.served.end()) return nullptr;
    *served = true;
    for (MemoryFile &slot : m.slots) {
        if (slot.open) continue;
        // Each open takes its own slot, with a copy of the pointer and size. A handle opened
        // before Unserve() or another Serve() of the path therefore still refers to the earlier
        // bytes.
        slot = MemoryFile{found->second.first, found->second.second, true};
        return &slot;
    }
    return nullptr;
}

// Reads as the native backends do on a regular file: up to `length` bytes at
// `position`, fewer at the end, none past it; a position that no file can
// have is refused.
bool ReadInMemory(const MemoryFile &file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered) {
    *delivered = 0;
    // Subtracting length from the limit avoids the overflow that position + length could have.
    // Position INT64_MAX is refused for length 1 but accepted for length 0.
    if ((buffer == nullptr && length != 0) || position > static_cast<uint64_t>(INT64_MAX) - length) return false;
    uint64_t n = 0;
    // With size 100, position 90 and length 32, n is 10. From position 100 on, n stays 0 and the
    // read succeeds; the comparison also keeps the subtraction from wrapping.
    if (position < file.size) n = std::min<uint64_t>(length, file.size - position);
    if (n > 0) std::memcpy(buffer, file.data + position, n);
    *delivered = static_cast<uint32_t>(n);
    return true;
}

// Kept outside State so that Reset() leaves them alone, and blocks or files held across a reset
// stay counted.
std::atomic<int64_t> g_live_allocations{0};
std::atomic<int64_t> g_open_files{0};

// Counts one call of `op` and tells whether it is to fail.
bool Tick(Op op) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int i = static_cast<int>(op);
    const uint64_t n = ++s.calls[i];
    const Plan &p = s.plans[i];
    // Calls count from 1, failing ones included, so nth 0 matches nothing. With nth 3, call 3
    // fails; with from_then_on, calls 4, 5 and later fail too.
    return p.nth != 0 && (n == p.nth || (p.from_then_on && n > p.nth));
}

} // namespace

void Faults::Reset() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    std::fill(std::begin(s.calls), std::end(s.calls), 0);
    std::fill(std::begin(s.plans), std::end(s.plans), Plan{});
    s.short_nth = 0;
    s.short_bytes = 0;
    s.short_fails = false;
    s.logging = false;
    s.reads.clear();
    s.keep_freed = false;
    // Blocks allocated before the reset are forgotten here, so freeing them later records no copy.
    s.sizes.clear();
    s.freed.clear();
}

void Faults::Fail(Op op, uint64_t nth, bool from_then_on) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Replaces any earlier plan for the op. Calls already made since the reset count: planning
    // call 2 after 4 calls has no effect unless from_then_on is set.
    s.plans[static_cast<int>(op)] = Plan{nth, from_then_on};
}

void Faults::ShortRead(uint64_t nth, uint32_t bytes, bool then_fail) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Holds one planned short read at a time. If Fail() makes the same read fail, that wins and
    // nothing is delivered.
    s.short_nth = nth;
    s.short_bytes = bytes;
    s.short_fails = then_fail;
}

uint64_t Faults::Calls(Op op) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.calls[static_cast<int>(op)];
}

int64_t Faults::LiveAllocations() { return g_live_allocations.load(); }
int64_t Faults::OpenFiles() { return g_open_files.load(); }

void Faults::StartLog() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.logging = true;
    s.reads.clear();
}

std::vector<ReadRecord> Faults::Reads() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reads;
}

void Faults::KeepFreedBlocks() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.keep_freed = true;
}

std::vector<FreedBlock> Faults::FreedBlocks() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.freed;
}

void MemoryFiles::Serve(const std::string &path, const uint8_t *data, size_t size) {
    Memory &m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.served[path] = {data, size};
}

void MemoryFiles::Unserve(const std::string &path) {
    Memory &m = memory();
    std::lock_guard<std::mutex> lock(m.mutex);
    m.served.erase(path);
}

} // namespace varnelo::testing

namespace varnelo::platform {

using testing::Op;
using testing::Tick;

FileHandle OpenReadOnly(const char *path) {
    if (Tick(Op::Open)) return nullptr;
    bool served = false;
    FileHandle f = testing::OpenInMemory(path, &served);
    // Only a path that is not served goes to the native backend. A served path with every slot
    // taken fails instead of reaching the disk.
    if (!served) f = native::OpenReadOnly(path);
    if (f != nullptr) ++testing::g_open_files;
    return f;
}

bool Read(FileHandle file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered) {
    const bool fail = Tick(Op::Read);
    uint32_t limit = length;
    bool break_off = false;
    {
        testing::State &s = testing::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.short_nth != 0 && s.calls[static_cast<int>(Op::Read)] == s.short_nth) {
            // Only the request is lowered, so what arrives is real file content. The min keeps a
            // plan larger than length from overrunning the caller's buffer.
            limit = std::min(length, s.short_bytes);
            break_off = s.short_fails;
        }
    }
    bool ok = false;
    uint32_t got = 0;
    if (!fail) {
        const testing::MemoryFile *m = testing::InMemory(file);
        ok = m != nullptr ? testing::ReadInMemory(*m, position, buffer, limit, &got)
                          : native::Read(file, position, buffer, limit, &got);
        // A read that breaks off keeps its bytes in buffer and its count in got; only the result
        // becomes a failure.
        ok = ok && !break_off;
    }
    if (delivered != nullptr) *delivered = got;
    testing::State &s = testing::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Logs the length the caller asked for, not the lowered limit, so a short read shows as
    // delivered below requested. Failed reads are logged too.
    if (s.logging) s.reads.push_back({position, length, got});
    return ok;
}

bool FileSize(FileHandle file, uint64_t *size) {
    if (Tick(Op::Size)) return false;
    if (testing::MemoryFile *m = testing::InMemory(file)) {
        if (size == nullptr) return false;
        *size = m->size;
        return true;
    }
    return native::FileSize(file, size);
}

bool CloseFile(FileHandle file) {
    // A planned failure changes only the result: the file is still closed below, so testing a
    // failing close leaks no handle.
    const bool fail = Tick(Op::Close);
    bool ok;
    if (testing::MemoryFile *m = testing::InMemory(file)) {
        std::lock_guard<std::mutex> lock(testing::memory().mutex);
        ok = m->open;
        m->open = false;
    } else {
        ok = native::CloseFile(file);
    }
    if (file != nullptr) --testing::g_open_files;
    return ok && !fail;
}

void *MemAlloc(size_t size) {
    if (Tick(Op::Alloc)) return nullptr;
    void *p = native::MemAlloc(size);
    if (p == nullptr) return nullptr;
    // Counted only once the block exists, so a failed allocation needs no matching MemFree().
    ++testing::g_live_allocations;
    testing::State &s = testing::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.keep_freed) s.sizes[p] = size;
    return p;
}

void MemFree(void *block, size_t size) {
    if (block == nullptr) return native::MemFree(block, size);
    --testing::g_live_allocations;
    {
        testing::State &s = testing::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        const auto known = s.sizes.find(block);
        if (known != s.sizes.end()) {
            const auto *bytes = static_cast<const uint8_t *>(block);
            // Copies the size noted at allocation, not the size argument, so the whole block is
            // kept even if the caller passes a different size.
            s.freed.push_back({block, std::vector<uint8_t>(bytes, bytes + known->second)});
            // The heap may hand out this address again, so the old size must not stay behind.
            s.sizes.erase(known);
        }
    }
    // Comes last, because the copy above has to read the block while it is still allocated.
    native::MemFree(block, size);
}

// This and DebugOutput() pass straight through, with no count and no way to make them fail.
void SecureZero(void *block, size_t size) { native::SecureZero(block, size); }

void DebugOutput(const char *text) { native::DebugOutput(text); }

} // namespace varnelo::platform
