// The container's sizes and record fields that the repack logic lays out:
// the header and the item table as regions, the fields a move or a change
// rewrites, and the signature a manifest's header must start with. What the
// format is otherwise, and every reading of stored bytes, is the archive
// library's (include/varnelo_archive.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace varnelo::repack::container {

inline constexpr size_t kBlockBytes = 16; // unit of enciphering

inline constexpr size_t kHeaderBytes = 80;
inline constexpr size_t kHeaderItemOffset = 60; // u32: file offset of the item table

inline constexpr size_t kRecordBytes = 1024;
inline constexpr size_t kRecordMainType = 8;  // 8 bytes: main type tag
inline constexpr size_t kRecordSubType = 16;  // 16 bytes: subtype tag
inline constexpr size_t kRecordStoreLen = 36; // u32: bytes stored from `offset` on
inline constexpr size_t kRecordFileLen = 40;  // u32: the item's length
inline constexpr size_t kRecordOffset = 44;   // u32: file offset of the item's first byte

// Tables of 2^22 records or more are refused.
inline constexpr uint64_t kItemCountLimit = uint64_t{1} << 22;

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline bool HasSignature(const uint8_t *header) { return std::memcmp(header, "IMAGEWTY", 8) == 0; }

} // namespace varnelo::repack::container

namespace varnelo::repack {

inline uint64_t RoundUp(uint64_t v, uint64_t grain) { return (v + grain - 1) / grain * grain; }
inline uint64_t RoundUp16(uint64_t v) { return RoundUp(v, 16); }

inline std::string Number(uint64_t v) { return std::to_string(v); }

} // namespace varnelo::repack
