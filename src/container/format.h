// The container file's records: the 80-byte header and the 1024-byte item
// records of the item table. Fields are read at named offsets with explicit
// little-endian loads, never through a struct overlay, so neither the host's
// byte order nor alignment matters.
//
// This is the one place inside the project that writes the format's numbers;
// the public header gives the same ones to the tools and other programs, and
// the checks at the end hold the two together.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "varnelo_archive.h"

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

// The main type that a lookup matches by itself: the first record with it is
// found, whatever its subtype and whatever subtype was asked for.
inline constexpr char kMainTypeOnly[] = "VIDEZOR ";
static_assert(sizeof kMainTypeOnly == kMainTypeBytes + 1);

// Returns `n` rounded up to whole cipher blocks (n below 2^64 - 15).
inline constexpr uint64_t WholeBlocks(uint64_t n) { return VARNELO_WHOLE_BLOCKS(n); }

// Returns true when a lookup for the main type at `maintype` (kMainTypeBytes
// bytes) compares the main type alone, false when it compares both tags.
inline bool SelectsByMainTypeAlone(const void *maintype) {
    return std::memcmp(maintype, kMainTypeOnly, kMainTypeBytes) == 0;
}

inline uint32_t load_le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline bool HasSignature(const uint8_t *header) {
    return std::memcmp(header + kHeaderMagic, kSignature, kSignatureBytes) == 0;
}

namespace detail {
constexpr bool SameText(const char *a, const char *b) {
    for (; *a != '\0' || *b != '\0'; ++a, ++b)
        if (*a != *b) return false;
    return true;
}
} // namespace detail

// The public header's figures are these.
static_assert(VARNELO_BLOCK_SIZE == kBlockBytes);
static_assert(VARNELO_HEADER_SIZE == kHeaderBytes);
static_assert(VARNELO_HEADER_ITEMCOUNT_AT == kHeaderItemCount);
static_assert(VARNELO_HEADER_ITEMOFFSET_AT == kHeaderItemOffset);
static_assert(detail::SameText(VARNELO_SIGNATURE, kSignature) && VARNELO_SIGNATURE_SIZE == kSignatureBytes);
static_assert(VARNELO_ITEM_RECORD_SIZE == kRecordBytes);
static_assert(VARNELO_ITEM_MAINTYPE_AT == kRecordMainType && VARNELO_ITEM_SUBTYPE_AT == kRecordSubType);
static_assert(VARNELO_ITEM_STORELEN_AT == kRecordStoreLen && VARNELO_ITEM_FILELEN_AT == kRecordFileLen &&
              VARNELO_ITEM_OFFSET_AT == kRecordOffset);
static_assert(VARNELO_MAINTYPE_SIZE == kMainTypeBytes && VARNELO_SUBTYPE_SIZE == kSubTypeBytes);
static_assert(detail::SameText(VARNELO_MAINTYPE_ALONE, kMainTypeOnly));
static_assert(VARNELO_ITEM_COUNT_LIMIT == kItemCountLimit);
static_assert(WholeBlocks(0) == 0 && WholeBlocks(1) == kBlockBytes && WholeBlocks(kBlockBytes) == kBlockBytes);

} // namespace varnelo::container
