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

#include "repack/repack.h"

namespace varnelo::repack::container {

// The format's numbers, as the archive library's header gives them.
inline constexpr size_t kBlockBytes = VARNELO_BLOCK_SIZE; // unit of enciphering

inline constexpr size_t kHeaderBytes = VARNELO_HEADER_SIZE;
inline constexpr size_t kHeaderItemOffset = VARNELO_HEADER_ITEMOFFSET_AT; // u32: file offset of the item table

inline constexpr size_t kRecordBytes = VARNELO_ITEM_RECORD_SIZE;
inline constexpr size_t kRecordMainType = VARNELO_ITEM_MAINTYPE_AT; // main type tag
inline constexpr size_t kRecordSubType = VARNELO_ITEM_SUBTYPE_AT;   // subtype tag
inline constexpr size_t kRecordStoreLen = VARNELO_ITEM_STORELEN_AT; // u32: bytes stored from `offset` on
inline constexpr size_t kRecordFileLen = VARNELO_ITEM_FILELEN_AT;   // u32: the item's length
inline constexpr size_t kRecordOffset = VARNELO_ITEM_OFFSET_AT;     // u32: file offset of the item's first byte

// Tables of this many records or more are refused.
inline constexpr uint64_t kItemCountLimit = VARNELO_ITEM_COUNT_LIMIT;

inline uint32_t load_le32(const uint8_t *p) { return LoadLe32(p); }

inline bool HasSignature(const uint8_t *header) {
    return std::memcmp(header, VARNELO_SIGNATURE, VARNELO_SIGNATURE_SIZE) == 0;
}

} // namespace varnelo::repack::container

namespace varnelo::repack {

inline uint64_t RoundUp(uint64_t v, uint64_t grain) { return (v + grain - 1) / grain * grain; }
inline uint64_t RoundUp16(uint64_t v) { return VARNELO_WHOLE_BLOCKS(v); }

inline std::string Number(uint64_t v) { return std::to_string(v); }

} // namespace varnelo::repack
