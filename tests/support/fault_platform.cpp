// The test build's forwarding file of the platform layer (see fault.h).
#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

#include "platform/platform.h"
#include "support/fault.h"

namespace varnelo::testing {
namespace {

constexpr int kOps = 6;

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
    bool logging = false;
    std::vector<ReadRecord> reads;
    std::vector<uint64_t> seeks;
    bool keep_freed = false;
    std::map<const void *, size_t> sizes; // live blocks allocated while keep_freed
    std::vector<FreedBlock> freed;
};

State &state() {
    static State s;
    return s;
}

std::atomic<int64_t> g_live_allocations{0};
std::atomic<int64_t> g_open_files{0};

// Counts one call of `op` and tells whether it is to fail.
bool Tick(Op op) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    const int i = static_cast<int>(op);
    const uint64_t n = ++s.calls[i];
    const Plan &p = s.plans[i];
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
    s.logging = false;
    s.reads.clear();
    s.seeks.clear();
    s.keep_freed = false;
    s.sizes.clear();
    s.freed.clear();
}

void Faults::Fail(Op op, uint64_t nth, bool from_then_on) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.plans[static_cast<int>(op)] = Plan{nth, from_then_on};
}

void Faults::ShortRead(uint64_t nth, uint32_t bytes) {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.short_nth = nth;
    s.short_bytes = bytes;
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
    s.seeks.clear();
}

std::vector<ReadRecord> Faults::Reads() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.reads;
}

std::vector<uint64_t> Faults::Seeks() {
    State &s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return s.seeks;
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

} // namespace varnelo::testing

namespace varnelo::platform {

using testing::Op;
using testing::Tick;

FileHandle OpenReadOnly(const char *path) {
    if (Tick(Op::Open)) return nullptr;
    FileHandle f = native::OpenReadOnly(path);
    if (f != nullptr) ++testing::g_open_files;
    return f;
}

bool SeekFromStart(FileHandle file, uint64_t position) {
    const bool fail = Tick(Op::Seek);
    {
        testing::State &s = testing::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.logging) s.seeks.push_back(position);
    }
    return !fail && native::SeekFromStart(file, position);
}

bool Read(FileHandle file, void *buffer, uint32_t length, uint32_t *delivered) {
    const bool fail = Tick(Op::Read);
    uint32_t limit = length;
    {
        testing::State &s = testing::state();
        std::lock_guard<std::mutex> lock(s.mutex);
        if (s.short_nth != 0 && s.calls[static_cast<int>(Op::Read)] == s.short_nth)
            limit = std::min(length, s.short_bytes);
    }
    bool ok = false;
    uint32_t got = 0;
    if (!fail) ok = native::Read(file, buffer, limit, &got);
    if (delivered != nullptr) *delivered = got;
    testing::State &s = testing::state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.logging) s.reads.push_back({length, got});
    return ok;
}

bool FileSize(FileHandle file, uint64_t *size) {
    if (Tick(Op::Size)) return false;
    return native::FileSize(file, size);
}

bool CloseFile(FileHandle file) {
    const bool fail = Tick(Op::Close);
    const bool ok = native::CloseFile(file);
    if (file != nullptr) --testing::g_open_files;
    return ok && !fail;
}

void *MemAlloc(size_t size) {
    if (Tick(Op::Alloc)) return nullptr;
    void *p = native::MemAlloc(size);
    if (p == nullptr) return nullptr;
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
            s.freed.push_back({block, std::vector<uint8_t>(bytes, bytes + known->second)});
            s.sizes.erase(known);
        }
    }
    native::MemFree(block, size);
}

void SecureZero(void *block, size_t size) { native::SecureZero(block, size); }

void DebugOutput(const char *text) { native::DebugOutput(text); }

} // namespace varnelo::platform
