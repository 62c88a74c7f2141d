// Taking a container apart and putting it back together, on the archive
// library's reader and writer: what `varnelo unpack`, `pack` and `replace`
// stand on, and the fuzz harness with them.
//
// A container is described as regions: the header, the item table and each
// record's held bytes (whole blocks when enciphered, the rest of the last
// block being the record's tail, kept in plain form). Every byte of the file
// that no region covers is a gap, kept as it is stored. Packing lays the
// regions out again, as they were or moved where items changed size, and the
// writer rebuilds each region from its plain contents, so a container packed
// unchanged comes back byte for byte.
//
// The manifest is JSON (see ManifestText for its fields). This module is a
// static library linked into the tools and the tests; it throws nothing.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

namespace varnelo::repack {

inline constexpr char kManifestName[] = "varnelo.manifest.json";
inline constexpr char kSideName[] = "varnelo.side.bin";
inline constexpr int kManifestVersion = 1;

// The little-endian u32 at `p`: how the header's and records' fields are stored.
inline uint32_t LoadLe32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// XXH64 (seed 0) of a byte stream, fed in pieces of any size.
class Hash64 {
  public:
    Hash64();
    void Update(const uint8_t *data, size_t length);
    uint64_t Digest() const;

  private:
    alignas(8) unsigned char state_[96]; // libxxhash's XXH64_state_t (hash.cpp)
};

// One record as the manifest keeps it (its 1024 bytes are the manifest's
// `bytes`).
struct RecordEntry {
    std::string file;          // the item file's name in the folder
    uint64_t size = 0;         // bytes the item file holds (the record's held bytes)
    uint64_t hash = 0;         // XXH64 of them
    uint8_t tail[VARNELO_BLOCK_SIZE] = {}; // enciphered: the rest of the last block, in plain form
    uint32_t taillength = 0;   // bytes in `tail`
    std::string note;          // "", "cut short" or "outside"
    uint32_t offset = 0;       // the record's offset field, as its bytes hold it
    uint32_t storelen = 0;     // its storelen field
    uint32_t filelen = 0;      // its filelen field
    uint8_t maintype[VARNELO_MAINTYPE_SIZE] = {}; // its main type tag
    uint8_t subtype[VARNELO_SUBTYPE_SIZE] = {};   // its subtype tag
    int fileline = 0;          // the manifest's lines of `file` and `size` (0: not read from one)
    int sizeline = 0;
    int recordline = 0;        // and of `record` (1.2.0's form) or `offset`
    const char *recordfield = "record"; // which of the two
};

// A record that the manifest adds: only its tags and its file, placed as an
// added record is (at the end of the table, its data after the last item).
struct NewEntry {
    std::string file;
    uint8_t maintype[VARNELO_MAINTYPE_SIZE] = {};
    uint8_t subtype[VARNELO_SUBTYPE_SIZE] = {};
    int fileline = 0; // the manifest's line of `file`
};

// Sets the fields of `e` that come from a record's 1024 bytes.
void TakeFields(const uint8_t *record, RecordEntry *e);

// A record's bytes that the format leaves uninterpreted, as the manifest
// keeps them: bytes 0-7, 32-35 and 48-1023, in that order.
inline constexpr size_t kExtraBytes = VARNELO_ITEM_MAINTYPE_AT + (VARNELO_ITEM_STORELEN_AT - VARNELO_ITEM_SUBTYPE_AT -
                                                                 VARNELO_SUBTYPE_SIZE) +
                                      (VARNELO_ITEM_RECORD_SIZE - VARNELO_ITEM_OFFSET_AT - 4);

// Copies the uninterpreted bytes of `record` to `extra`. Returns true when
// any of them is not zero.
bool ExtraOf(const uint8_t *record, uint8_t *extra);
// Puts `extra` back in its places in `record`.
void PutExtra(const uint8_t *extra, uint8_t *record);

// Where the records' 1024 bytes are, in plain form: the manifest holds them
// here rather than in every entry, so that a large table is held once (by
// the archive it was read from) or not at all (read again from the
// manifest's file as it is written).
class RecordBytes {
  public:
    virtual ~RecordBytes() = default;
    // Copies record `index`'s bytes to `out`. Returns true; false with the
    // reason in `*why`.
    virtual bool Get(uint32_t index, uint8_t *out, std::string *why) const = 0;
};

// The records' bytes in memory.
class RecordTable : public RecordBytes {
  public:
    explicit RecordTable(size_t count); // that many records of zeros
    bool Get(uint32_t index, uint8_t *out, std::string *why) const override;
    size_t count() const { return bytes_.size() / VARNELO_ITEM_RECORD_SIZE; }
    uint8_t *Record(uint32_t index) { return bytes_.data() + size_t{index} * VARNELO_ITEM_RECORD_SIZE; }
    const uint8_t *Record(uint32_t index) const { return bytes_.data() + size_t{index} * VARNELO_ITEM_RECORD_SIZE; }
    // Sets record `index`, growing the table to hold it.
    void Set(uint32_t index, const uint8_t *bytes) {
        if (count() <= index) bytes_.resize((size_t{index} + 1) * VARNELO_ITEM_RECORD_SIZE);
        std::copy(bytes, bytes + VARNELO_ITEM_RECORD_SIZE, Record(index));
    }

  private:
    std::vector<uint8_t> bytes_;
};

// The records' bytes of the archive open as `archive`, which must stay open
// while they are used.
std::shared_ptr<const RecordBytes> ArchiveRecordBytes(const VarneloArchive *archive);


// File bytes that no region covers, kept in the side file.
struct Gap {
    uint64_t offset = 0; // where they are in the container
    uint64_t length = 0; // how many
    uint64_t at = 0;     // where they are in the side file
    int line = 0;        // the manifest's line of `offset` (0: not read from one)
};

struct Manifest {
    bool enciphered = false;
    uint8_t header[VARNELO_HEADER_SIZE] = {}; // in plain form
    uint64_t filesize = 0;   // the container's length
    uint64_t sidesize = 0;   // the side file's length
    std::vector<Gap> gaps;
    std::vector<RecordEntry> records;
    std::vector<NewEntry> added;              // after the records, in their order
    std::shared_ptr<const RecordBytes> bytes; // the records' 1024 bytes
    int sizeline = 0;                         // the manifest's line of `size` (0: not read from one)
};

// Checks the manifest's numbers against what they describe: the
// container's `size` is where the header, the item table, the records'
// held bytes and the gaps end, and each record's `size` is what its
// storelen, filelen and offset hold in a container of that size. Returns
// true; false with "LINE: FIELD: what is wrong" in `*why`.
bool CheckNumbers(const Manifest &manifest, std::string *why);

// The stored bytes of a container: a file, or a block in memory.
class RawSource {
  public:
    virtual ~RawSource() = default;
    // Reads up to `length` bytes at `position`. Returns true with the count
    // in `*got` (short only at the end); false with the reason in `*why`.
    virtual bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *why) = 0;
    // Its length when it was opened.
    virtual uint64_t Size() const = 0;
};

// Opens `path` for positioned reads. Null with the reason in `*why`.
std::unique_ptr<RawSource> RawFile(const char *path, std::string *why);
// The `size` bytes at `data`, which stay in place while it is used.
std::unique_ptr<RawSource> RawMemory(const void *data, size_t size);
// Opens `name` beneath `folder` (varnelo_folder_open_file with `flags`).
// Null with the library's status in `*status` and what was found in
// `*detail`.
std::unique_ptr<RawSource> FolderFile(VarneloFolder *folder, const std::string &name, uint32_t flags,
                                      VarneloBeneathDetail *detail, int32_t *status);
// Why an open beneath a folder refused `name`, as a sentence that starts
// with the name: "'NAME' is a link that user 'x' (1001) owns; ...". For a
// refusal of the system, the system's sentence alone.
std::string BeneathReason(const VarneloBeneathDetail &detail, const std::string &name);

// The records' bytes as the item table of the container whose stored bytes
// `raw` gives holds them (deciphered when `manifest` is enciphered), for
// packing once the archive is closed, so that its table is not held beside
// the writer's. `raw` must stay open while they are used. Null when memory
// runs out.
std::shared_ptr<const RecordBytes> StoredRecordBytes(RawSource *raw, const Manifest &manifest);

// Receives bytes in order; returns false to stop (with its reason in the
// `why` of the call that it was given to).
using ByteSink = std::function<bool(const uint8_t *data, size_t length)>;

// Describes the container open as `archive`, whose stored bytes `raw`
// gives: its form, header, regions, gaps (numbered into the side file in
// file order), records with their tails, file names and notes; the records'
// bytes are the archive's (which must stay open while the manifest is used).
// Sizes are the held bytes; hashes are left 0 (StreamRecord gives them).
// Returns true; false with the reason in `*why`.
bool Describe(const VarneloArchive *archive, RawSource &raw, Manifest *manifest, std::string *why);

// Delivers record `index`'s held bytes to `sink` in order, and their hash.
// Returns true; false with the reason in `*why`.
bool StreamRecord(const VarneloArchive *archive, uint32_t index, uint64_t size, const ByteSink &sink, uint64_t *hash,
                  std::string *why);

// Delivers the side file's bytes (every gap in order) to `sink`.
bool StreamSide(RawSource &raw, const Manifest &manifest, const ByteSink &sink, std::string *why);

// Delivers the manifest as JSON text to `sink` in pieces, ending with a line
// end. Returns true; false with the reason in `*why` (a record's bytes that
// cannot be had, or a sink that refused).
bool WriteManifest(const Manifest &manifest, const ByteSink &sink, std::string *why);
// The whole text at once ("" when a record's bytes cannot be had).
std::string ManifestText(const Manifest &manifest);

// Reads a manifest from its text, checking every field: types, lengths,
// sizes, gaps within the side file and in file order, names that are plain
// file names. Returns true, with the records' bytes in memory; false with
// "LINE: FIELD: what is wrong" (or "LINE: what is wrong" for the JSON
// itself) in `*why`.
bool ParseManifest(const std::string &text, Manifest *manifest, std::string *why);
// The same from a file, read in pieces: only a piece of the text and one
// entry are held at a time, and the records' bytes are read from the file
// again when they are needed (the manifest keeps `file`). When the file
// cannot be read, false with the system's reason and `*unreadable` set.
bool ReadManifest(std::shared_ptr<RawSource> file, Manifest *manifest, std::string *why, bool *unreadable);

// Where a record's data comes from when it is packed.
struct ItemSource {
    // kArchive: read through the archive; kStored: the record's held bytes
    // as the original container stores them, read from the gaps' source
    // (which must be that container) and deciphered when it is enciphered.
    enum Kind { kFile, kArchive, kStored, kMemory, kCallback } kind = kFile;
    bool changed = false; // its bytes are not the manifest's: it gets storelen = filelen = size
    uint64_t size = 0;    // bytes
    std::string path;     // kFile
    const void *data = nullptr; // kMemory
    VarneloReadSource read = nullptr; // kCallback, with `context`
    void *context = nullptr;
};

// Where the gaps' bytes come from: the side file (positions `at`) or the
// original container (positions `offset`).
struct GapSource {
    RawSource *raw = nullptr;
    bool from_container = false;
};

// Lays the manifest's container out again for `items` (one per record) and
// hands it to `writer` (made for the output's form, `enciphered`): header,
// table place, records at their places, gaps. Unchanged records keep their
// place unless an earlier change moves them; a changed record's bytes are
// followed by everything after it, shifted by the change in its size rounded
// up to the grain (the largest power of two that divides every record's
// offset, 16 to 64 KiB). A changed record that shares bytes with the header,
// the table or another record, or lies outside the file, goes to the end, so
// that every other record keeps its own bytes. `archive` is the container
// for kArchive sources (else null). A record that does not change, or a
// gap, that shares bytes with the header or the item table must hold there
// what they will hold (as an unpack of such a container gives). Returns
// true; false with the reason in `*why` and `*status`: a writer status when
// a call of the writer refused, kManifestFault with "LINE: FIELD: what is
// wrong" when the manifest describes such bytes otherwise.
inline constexpr int32_t kManifestFault = -1;
bool Pack(const Manifest &manifest, const std::vector<ItemSource> &items, const GapSource &gaps,
          const VarneloArchive *archive, bool enciphered, VarneloWriter *writer, int32_t *status, std::string *why);

// The grain of the rule above, for tests.
uint64_t ShiftGrain(const Manifest &manifest);

} // namespace varnelo::repack
