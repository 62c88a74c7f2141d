// One hostile input through the whole reader: open, lookups, reads of every
// item found in aligned and odd-sized steps, close. Shared by the libFuzzer
// harness and by the replay test of the normal build, so that every input the
// fuzzer ever kept or crashed on is run again, under every compiler.
//
// Input layout:
//
//   byte 0     flags: bit 0 set = the harness enciphers the rest under the
//              format keys before writing it (header blocks from 0, table
//              blocks from itemoffset, each record's data blocks from its
//              offset, in that order of precedence); bits 1-3 choose the
//              aligned read step, bits 4-7 the odd one
//   byte 1...  the container file (in plain form when bit 0 is set)
//
// Every result of the reader is compared with a model of its documented
// behaviour computed from the file's bytes, the caller's buffer is checked
// for writes outside the bytes a read may place, and after the close no
// allocation may be outstanding and no file open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace varnelo::fuzzing {

inline constexpr uint8_t kEncipherFlag = 0x01;

struct Outcome {
    bool clean = true;      // every check held
    std::string failure;    // the first check that did not, when not clean
    bool opened = false;    // Img_Open returned a handle
    uint32_t items = 0;     // distinct items found and read
    uint64_t reads = 0;     // Img_ReadItemData calls compared with the model
};

// The file that the input describes: the bytes after the flag byte, enciphered
// region by region when the flag asks for it.
std::vector<uint8_t> ContainerFile(const uint8_t *data, size_t size);

// The header and the item table of `file` in plain form, as the reader must
// see them, deciphered by the driver's own RC6 (no cipher code of the
// library's).
struct PlainContainer {
    bool opens = false;      // false when the reader must refuse the file
    bool enciphered = false; // the header is not plain
    uint32_t count = 0;      // records in `table`
    std::vector<uint8_t> table; // `count` records of 1024 bytes, when it opens
};
PlainContainer PlainForm(const std::vector<uint8_t> &file);

// Writes ContainerFile(data, size) to `path`, or with an empty `path` serves
// it from memory through the test platform layer (no file system involved),
// and runs it through the reader. Returns the outcome; `clean` is false when
// the reader disagreed with the model, wrote outside what a read may place,
// or left an allocation or a file behind, or when `path` could not be written.
Outcome Drive(const uint8_t *data, size_t size, const std::string &path);

// Serves ContainerFile(data, size) from memory and runs it through the
// reference host's own reading (tool_driver.cpp): the catalogue, the record
// check of every record and the texts that describe them. Returns the
// outcome: `opened` when the catalogue was read, `items` its records;
// `clean` false at the first check that did not hold.
Outcome DriveTool(const uint8_t *data, size_t size);

// Opens ContainerFile(data, size) with the archive library from memory
// (archive_driver.cpp) and holds it against the reader's core on the same
// bytes, served from memory to Img_Open: the refusal and its detail, the
// container's and every record's figures against the core's table and the
// tool's catalogue and record check, lookups against Img_OpenItem, file names
// against the tool's, and reads at positions against Img_ReadItemData from
// the same position; then every allocation of the open failing in turn.
// Returns the outcome: `opened` when the library opened the bytes, `items`
// its records, `reads` the library reads compared; `clean` false at the first
// check that did not hold.
Outcome DriveArchive(const uint8_t *data, size_t size);

// One record's tags as the table holds them: 8 bytes, then 16.
struct RecordTags {
    uint8_t maintype[8] = {};
    uint8_t subtype[16] = {};
};

// What the reader's operations make of one record's tags: the record that
// Img_OpenItem finds for them and, when it finds one, its size and its data
// read whole from position 0, call by call.
struct ReaderItem {
    int64_t found = -1;           // the index Img_OpenItem gave; -1 when it found none
    uint32_t size = 0;            // Img_GetItemSize
    std::vector<uint32_t> counts; // Img_ReadItemData's counts, up to the first 0
    std::vector<uint8_t> bytes;   // the bytes they placed, in order
};

struct ReaderView {
    bool opened = false;            // Img_Open returned a handle
    std::vector<ReaderItem> items;  // one per entry of the tags given
};

// Serves `file` from memory under `name` (the test platform layer, no file
// system) and reads it through the reader: Img_Open, then for each entry of
// `tags` Img_OpenItem, Img_GetItemSize and Img_ReadItemData until a call
// delivers nothing, each read asking for all that can be left. Returns what
// the reader gave; `items` is empty when the open was refused.
ReaderView ReadThroughReader(const std::vector<uint8_t> &file, const std::vector<RecordTags> &tags,
                             const std::string &name);

} // namespace varnelo::fuzzing
