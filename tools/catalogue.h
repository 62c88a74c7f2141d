// The catalogue of a container: its form, its header's numbers and every
// record of its item table, as the tool reads them for itself (core_link.h),
// apart from any reader's handle. Also which record a lookup by tags finds,
// and why a file is not a container.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "names.h"

namespace varnelo::tool {

struct CatalogueRecord {
    RecordTags tags;
    uint32_t storelen = 0;
    uint32_t filelen = 0;
    uint32_t offset = 0;
    // The record that Img_OpenItem finds with these tags: this record's own
    // index when its tags reach it, an earlier one when that record has the
    // same tags or the "VIDEZOR " rule finds it first.
    uint32_t found = 0;
};

struct Catalogue {
    bool enciphered = false;
    uint64_t filesize = 0;
    uint32_t itemoffset = 0;
    std::vector<CatalogueRecord> records;

    uint32_t count() const { return static_cast<uint32_t>(records.size()); }
    bool Reachable(uint32_t index) const { return records[index].found == index; }
};

// Fills `*catalogue` from a header and item table in plain form: the
// record fields of `count` records of 1024 bytes at `itemtable`, the item
// table's offset from the 80-byte `header`, and FindByTags done. This is how
// the tool turns what the core read into its catalogue, and how a test or a
// fuzzer makes one from bytes in memory.
void CatalogueFromTable(const uint8_t *header, const uint8_t *itemtable, uint32_t count, bool enciphered,
                        uint64_t filesize, Catalogue *catalogue);

// Sets `found` of every record the way Img_OpenItem scans the table: the
// first record with both tags, or, for a main type of "VIDEZOR ", the first
// record with that main type.
void FindByTags(Catalogue *catalogue);

// The stored extent of record `index`: the bytes from its offset that hold
// its data, whole blocks when the container is enciphered.
uint64_t StoredBytes(const Catalogue &catalogue, uint32_t index);

// For every record, the index of one other record whose stored bytes
// overlap its own, or -1 when none does. Empty extents overlap nothing.
std::vector<int64_t> Overlaps(const Catalogue &catalogue);

// Why a file is not a container, or cannot be read as one.
struct OpenFailure {
    enum Kind {
        kNone,
        kCannotOpen,    // the system's reason in `why`
        kNotRegular,    // a FIFO, device, folder or socket: the whole sentence in `why`
        kTooShort,      // fewer than 80 bytes: `have`
        kNoSignature,   // neither plain nor enciphered "IMAGEWTY"
        kTooManyItems,  // `count` records: a table of 4 GiB or more
        kTableOutside,  // the table needs `need` bytes at `at`; the file has `have`
        kNoMemory,
        kUnreadable,    // a read failed part of the way: `why`
    } kind = kNone;
    std::string why;
    uint64_t need = 0, at = 0, have = 0;
    uint32_t count = 0;
};

// The failure as the end of a message: "'PATH' is not an image container:
// it is too short for a header (12 bytes)" and the like.
std::string Describe(const OpenFailure &failure, const char *path);

} // namespace varnelo::tool
