// The container file's records: the 80-byte header and the 1024-byte item
// records of the item table. Fields are read at named offsets with explicit
// little-endian loads, never through a struct overlay, so neither the host's
// byte order nor alignment matters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace varnelo::container {

inline constexpr size_t kBlockBytes = 16; // unit of enciphering

// ImageHeader: five 16-byte blocks at file offset 0.
inline constexpr size_t kHeaderBytes = 80;
inline constexpr size_t kHeaderMagic = 0;      // 8 bytes: the signature
inline constexpr size_t kHeaderItemCount = 56; // u32: records in the item table
inline constexpr size_t kHeaderItemOffset = 60; // u32: file offset of the item table

inline constexpr char kSignature[] = "IMAGEWTY";
inline constexpr size_t kSignatureBytes = 8;

// ItemRecord: 64 blocks, one after the other from the header's item offset.
inline constexpr size_t kRecordBytes = 1024;
inline constexpr size_t kRecordMainType = 8;  // 8 bytes: main type tag
inline constexpr size_t kRecordSubType = 16;  // 16 bytes: subtype tag
inline constexpr size_t kRecordStoreLen = 36; // u32: bytes stored from `offset` on
inline constexpr size_t kRecordFileLen = 40;  // u32: the item's length
inline constexpr size_t kRecordOffset = 44;   // u32: file offset of the item's first byte

inline constexpr size_t kMainTypeBytes = 8;
inline constexpr size_t kSubTypeBytes = 16;

// Tables of 4 GiB or more (2^22 records) are refused.
inline constexpr uint64_t kItemCountLimit = uint64_t{1} << 22;

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline bool HasSignature(const uint8_t *header) {
    return std::memcmp(header + kHeaderMagic, kSignature, kSignatureBytes) == 0;
}

} // namespace varnelo::container
