// Containers and buffers shared by the Linux benchmarks and the Windows
// harness. Every container is written once per process into a temporary
// folder that goes away at exit, and each is checked once through the reader
// before anything is timed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "varnelo.h"

namespace varnelo::bench {

inline constexpr uint32_t kBigItemBytes = 256u << 20;  // the end-to-end item
inline constexpr uint32_t kBigItemOffset = 4096;       // where its data starts
inline constexpr size_t kCipherBytes = size_t{64} << 20; // the cipher buffer
inline constexpr uint32_t kStagingBytes = 10u << 20;   // the reader's chunk
inline constexpr char kMainType[] = "BENCHDAT";        // 8 bytes, every record

// The subtype of record `index`: 16 characters, unique per record.
std::string SubType(uint32_t index);

// Fills `n` bytes with the plaintext of the big item from `position` on: a
// fixed pseudo-random sequence, so any misplaced or wrongly deciphered byte
// shows.
void FillPlain(uint64_t position, uint8_t *out, size_t n);

// The path of a container whose only item (kMainType, SubType(0)) holds
// kBigItemBytes at kBigItemOffset, plain or enciphered. Made on the first
// call, read back whole through the reader and compared with FillPlain;
// throws std::runtime_error when that fails.
const std::string &BigContainer(bool enciphered);

// The records of the container that threads read side by side: kSpanRecords
// records of kSpanRecordBytes each, one after the other from kSpanOffset
// (past the item table), record i named (kMainType, SubType(i)); its data
// from the first record's start on is FillPlain's sequence.
inline constexpr uint32_t kSpanRecords = 8;
inline constexpr uint32_t kSpanRecordBytes = 64u << 20;
inline constexpr uint32_t kSpanOffset = 64u << 10;

// The path of that container, plain or enciphered. Made on the first call,
// its last record read back whole through the reader and compared with
// FillPlain; throws std::runtime_error when that fails.
const std::string &SpanContainer(bool enciphered);

// The path of a container of `count` records without data, record i named
// (kMainType, SubType(i)). Made on the first call for each form and count.
const std::string &TableContainer(bool enciphered, uint32_t count);

// Reads the whole file once, so that it sits in the page cache.
void WarmFile(const std::string &path);

// The operations table of the linked core.
const ImageOps &Ops();

} // namespace varnelo::bench
