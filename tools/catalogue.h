// The catalogue of a container: its form, its header's numbers and every
// record of its item table, as the archive library reads them
// (include/varnelo_archive.h), apart from any reader's handle. Also which
// record a lookup by tags finds, the file names that extract-all gives the
// records, reads of any record by its index, and why a file is not a
// container. The catalogue holds the library's open archive and nothing of
// the table beside it: every record is asked of the library when it is
// needed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "names.h"
#include "varnelo_archive.h"

namespace varnelo::tool {

// One record of the item table, with what follows from it and the file.
struct CatalogueRecord {
    RecordTags tags;
    uint32_t storelen = 0; // bytes stored from offset on
    uint32_t filelen = 0;  // the item's length
    uint32_t offset = 0;   // file offset of the item's first byte
    // The record that Img_OpenItem finds with these tags: this record's own
    // index when its tags reach it, an earlier one when that record has the
    // same tags or the "VIDEZOR " rule finds it first.
    uint32_t found = 0;
    uint64_t held = 0; // of min(storelen, filelen), the bytes the file holds (whole blocks when enciphered)
};

// Why a file is not a container, or cannot be read as one.
struct OpenFailure {
    enum Kind {
        kNone,
        kCannotOpen,    // the system's reason in `why`
        kNotRegular,    // a FIFO, device, folder or socket: the whole sentence in `why`
        kTooShort,      // fewer than 80 bytes: `have`
        kNoSignature,   // neither plain nor enciphered signature
        kTooManyItems,  // `count` records: a table of 4 GiB or more
        kTableOutside,  // the table needs `need` bytes at `at`; the file has `have`
        kNoMemory,
        kUnreadable,    // a read failed part of the way: `why`
    } kind = kNone;
    std::string why;
    uint64_t need = 0, at = 0, have = 0;
    uint32_t count = 0;
    int32_t status = VARNELO_ARCHIVE_OK; // the archive library's, which words the failure
    VarneloOpenDetail detail{};
};

class Catalogue {
public:
    Catalogue() = default;
    Catalogue(const Catalogue &) = delete;
    Catalogue &operator=(const Catalogue &) = delete;
    Catalogue(Catalogue &&other) noexcept;
    Catalogue &operator=(Catalogue &&other) noexcept;
    ~Catalogue();

    bool enciphered = false;
    uint64_t filesize = 0;   // bytes the file held when it was opened
    uint32_t itemoffset = 0; // file offset of the item table

    uint32_t count() const { return count_; }

    // Record `index`, which must be below count().
    CatalogueRecord record(uint32_t index) const;

    // True when record `index`'s own tags find it.
    bool Reachable(uint32_t index) const { return record(index).found == index; }

    // The record that Img_OpenItem opens for these full-width tags (8 and 16
    // bytes), or count() when none has them.
    uint32_t Find(const uint8_t *maintype, const uint8_t *subtype) const;

    // The file name that extract-all gives record `index`: safe on every
    // supported system and distinct from the other records' names, also
    // ignoring case. Empty only when memory runs out.
    std::string FileName(uint32_t index) const;

    // Reads record `index`'s bytes from `position` on into `buffer`, in plain
    // form: up to `length` of the bytes that the file holds of it. Returns
    // the count; 0 at the end, and, after a failed read, the bytes that did
    // arrive (0 when none did). Any number of threads may read at once.
    uint32_t Read(uint32_t index, uint64_t position, uint8_t *buffer, uint32_t length) const;

private:
    friend bool ReadCatalogue(const char *path, Catalogue *catalogue, OpenFailure *failure);
    friend bool CatalogueFromBytes(std::vector<uint8_t> bytes, Catalogue *catalogue, OpenFailure *failure);

    // Takes over `archive`, an open archive, and fills the numbers from it.
    void Adopt(VarneloArchive *archive);

    VarneloArchive *archive_ = nullptr;
    std::vector<uint8_t> bytes_; // the container, when the catalogue was made from bytes in memory
    uint32_t count_ = 0;
};

// Opens the container at `path` through the archive library. Returns true
// with `*catalogue` holding it; false with the reason in `*failure` (its
// system texts filled through the tool's os layer) and `*catalogue` empty.
bool ReadCatalogue(const char *path, Catalogue *catalogue, OpenFailure *failure);

// As ReadCatalogue, for a caller that reads the archive itself. Returns true
// with `*archive` open (the caller closes it); false with the reason in
// `*failure` and `*archive` null.
bool OpenArchiveFile(const char *path, VarneloArchive **archive, OpenFailure *failure);

// As ReadCatalogue, for a whole container file held in `bytes`, which the
// catalogue keeps: how tests and fuzzing make one in memory.
bool CatalogueFromBytes(std::vector<uint8_t> bytes, Catalogue *catalogue, OpenFailure *failure);

// The failure that an archive open's `status` and `detail` stand for, without
// the system's texts: for kCannotOpen and kNotRegular `why` is left empty.
OpenFailure FailureOfOpen(int32_t status, const VarneloOpenDetail &detail);

// The stored extent of record `index`: the bytes from its offset that hold
// its data, whole blocks when the container is enciphered.
uint64_t StoredBytes(const Catalogue &catalogue, uint32_t index);

// For every record, the index of one other record whose stored bytes
// overlap its own, or -1 when none does. Empty extents overlap nothing.
std::vector<int64_t> Overlaps(const Catalogue &catalogue);

// The failure as the end of a message: "'PATH' is not an image container:
// it is too short for a header (12 bytes)" and the like.
std::string Describe(const OpenFailure &failure, const char *path);

} // namespace varnelo::tool
