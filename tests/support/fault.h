// The test build's platform layer: every call goes to the native backend, but
// is counted first and can be made to fail. The shipped library links the
// plain forwarding file instead and has none of this.
//
// Counters and faults are process-wide; call Faults::Reset() at the start of
// each test (the FaultScope helper does it on both ends).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnelo::testing {

enum class Op { Alloc, Open, Read, Size, Close };

struct ReadRecord {
    uint64_t offset;    // the file offset read at
    uint32_t requested; // bytes asked for
    uint32_t delivered; // bytes that arrived
};

struct FreedBlock {
    const void *address;        // as MemFree received it
    std::vector<uint8_t> bytes; // its contents at that moment, all of it
};

class Faults {
public:
    // Clears every fault and counter and stops the read log.
    static void Reset();

    // Makes the nth call (counted from 1, from the last Reset) of `op` fail;
    // with `from_then_on`, every later call fails too. A failing MemAlloc
    // returns null, OpenReadOnly null, the others false (a failed read
    // delivers nothing).
    static void Fail(Op op, uint64_t nth, bool from_then_on = false);

    // Makes the nth read deliver at most `bytes` bytes and succeed, as at an
    // early end of file; with `then_fail`, it fails after those bytes
    // instead, as a read that breaks off part of the way.
    static void ShortRead(uint64_t nth, uint32_t bytes, bool then_fail = false);

    // Number of calls of `op` since the last Reset.
    static uint64_t Calls(Op op);

    // Allocations not yet freed, and files not yet closed, in the whole
    // process (not reset by Reset()).
    static int64_t LiveAllocations();
    static int64_t OpenFiles();

    // Read log, recorded from StartLog() on.
    static void StartLog();
    static std::vector<ReadRecord> Reads();

    // From KeepFreedBlocks() on, the seam notes the size of every allocation
    // and copies each such block as MemFree receives it, before it goes back
    // to the heap; Reset() stops and clears this.
    static void KeepFreedBlocks();
    static std::vector<FreedBlock> FreedBlocks();
};

// Files served from memory by this layer, so that the reader runs with no
// file system underneath: OpenReadOnly of a path given to Serve() opens the
// `size` bytes at `data` (kept alive and unchanged by the caller until
// Unserve) instead of a file, and the other file functions work on it as the
// native backends do on a regular file. Counters, faults and logs apply to it
// as to a file on disk. A few such files can be open at once.
class MemoryFiles {
public:
    static void Serve(const std::string &path, const uint8_t *data, size_t size);
    static void Unserve(const std::string &path);
};

// Resets the faults on entry and on exit.
class FaultScope {
public:
    FaultScope() { Faults::Reset(); }
    ~FaultScope() { Faults::Reset(); }
    FaultScope(const FaultScope &) = delete;
    FaultScope &operator=(const FaultScope &) = delete;
};

} // namespace varnelo::testing
