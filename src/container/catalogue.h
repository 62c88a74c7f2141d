// A container's catalogue: its header and whole item table, read from the
// file and brought into plain form. Img_Open reads it this way, and so does
// the archive library, so that both see the same records and a failure can
// be explained.
#pragma once

#include <cstdint>

#include "cipher/context.h"
#include "container/format.h"
#include "platform/platform.h"

namespace varnelo::container {

// Why a catalogue could not be read. The numbers that go with each reason
// are in CatalogueDetail.
enum class CatalogueStatus {
    kOk,
    kCannotOpen,       // the file cannot be opened (by a caller that opens it by path)
    kTooShort,         // the file ends inside the header; filesize: what it holds
    kNoSignature,      // neither the header nor its decipherment begins with the signature
    kTooManyItems,     // itemcount of 2^22 or more (a table of 4 GiB or more)
    kTableOutsideFile, // tablebytes at tableoffset do not fit in the filesize bytes
    kSizeUnknown,      // the file's size cannot be told
    kReadFailed,       // a read failed, or the table read ended early
    kDecipherFailed,   // a block of the header or the table failed to decipher
    kOutOfMemory,      // the table, or a buffer for it, cannot be allocated
};

// The figures behind a status. Fields not named for a status are 0, except
// that itemcount, tableoffset and tablebytes are set as soon as the header is
// in plain form with the signature.
struct CatalogueDetail {
    uint64_t filesize;    // kTooShort, kTableOutsideFile: bytes the file holds
    uint64_t tableoffset; // the header's itemoffset
    uint64_t tablebytes;  // itemcount x 1024 (with kTooManyItems: that product, 4 GiB or more)
    uint32_t itemcount;   // the header's itemcount
};

// Brings the `delivered` bytes read at offset 0 of a file (at most 80 are
// looked at) into the plain header: decides from the first 8 bytes whether
// the container is plain or enciphered, deciphers the five blocks with
// `headercontext` if so and checks the signature and the item count.
//
// Returns kOk with `header` and `*encrypted` (0 or 1) set and the table's
// figures in `*why`; kTooShort (with why->filesize = delivered),
// kDecipherFailed, kNoSignature or kTooManyItems otherwise. `header` and
// `*encrypted` may have been written on failure. `why` is not null; only its
// fields that the status names are written.
CatalogueStatus PlainHeader(const uint8_t *raw, uint64_t delivered, const cipher::CipherContext &headercontext,
                            uint8_t (&header)[kHeaderBytes], uint32_t *encrypted, CatalogueDetail *why);

// Returns kOk when the tablebytes at tableoffset in `*why` (as PlainHeader
// left them) lie within a file of `filesize` bytes; kTableOutsideFile with
// why->filesize set when they do not.
CatalogueStatus TableFits(uint64_t filesize, CatalogueDetail *why);

// Reads the header at offset 0 of `file`, decides from its first 8 bytes
// whether the container is plain or enciphered, deciphers it with context 0
// if so and checks the signature; then reads the whole item table in one
// read and, for an enciphered container, deciphers it with context 1.
//
// On success returns kOk with the 80 plain bytes in `header`, the table of
// itemcount records in a new block at `*itemtable` (an empty block for an
// empty table; the caller frees it with platform::MemFree, giving
// itemcount x 1024 as its size) and `*encrypted` 0 or 1. On
// failure returns the reason, leaves `*itemtable` null and nothing allocated;
// `header` and `*encrypted` may have been written. `detail` may be null.
// Sends no diagnostic text.
CatalogueStatus ReadCatalogue(platform::FileHandle file, const cipher::CipherContext (&contexts)[cipher::kContextCount],
                              uint8_t (&header)[kHeaderBytes], uint8_t **itemtable, uint32_t *encrypted,
                              CatalogueDetail *detail);

} // namespace varnelo::container
