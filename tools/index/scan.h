// Looking at one file for the corpus index: its row of `containers` and,
// for a container, a row of `records` per record, read through the archive
// library (include/varnelo_archive.h) alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "digest.h"
#include "index/walk.h"
#include "names.h"

namespace varnelo::tool::index {

// One row of `records`.
struct RecordRow {
    uint32_t index = 0;
    uint8_t maintype[kMainTypeBytes] = {};
    uint8_t subtype[kSubTypeBytes] = {};
    std::string maintype_text, subtype_text, name;
    uint32_t filelen = 0, storelen = 0, offset = 0;
    uint32_t check = 0; // VARNELO_RECORD_*
    uint64_t held = 0;
    uint32_t found = 0;      // the index that a lookup by its tags finds
    uint32_t occurrence = 0; // earlier records with the same tags
    std::string sha256;      // "" for none
};

// One row of `containers`, with its records.
struct ContainerRow {
    std::string path; // its bytes
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    std::string file_sha256; // "" for none
    bool container = false;  // form, itemcount and tableoffset hold
    bool enciphered = false;
    uint32_t itemcount = 0, tableoffset = 0;
    std::string status; // "ok" or why not
    bool sha256 = false;
    std::vector<RecordRow> records;
    // Not stored: what the run tells of it.
    uint64_t hashed = 0;   // bytes hashed
    std::string trouble;   // a failure to tell on standard error ("" for none)
    bool stopped = false;  // the run was interrupted before it was done
};

// What a run asks of each file.
struct ScanWants {
    bool sha256 = false;      // each whole record's digest
    bool file_digest = false; // the file's own digest
};

// The status of a container that opens.
inline constexpr char kStatusOk[] = "ok";
// The status of what is no regular file, which is never opened.
inline constexpr char kStatusNotRegular[] = "not a regular file";

// Looks at files one after another with its own buffer and digest; one per
// worker thread.
class Scanner {
public:
    explicit Scanner(size_t buffer_bytes);

    // The row of `file`. Adds every byte hashed to `*progress` as it goes;
    // stops early (`stopped`) once `stop` is set. A failure to read the
    // file, a record or to take a digest is in the row's `trouble`.
    ContainerRow Scan(const WalkedFile &file, const ScanWants &wants, const std::atomic<bool> &stop,
                      std::atomic<uint64_t> *progress);

private:
    // The file's own digest into `row`, or the failure into its trouble.
    void FileDigest(const WalkedFile &file, const std::atomic<bool> &stop, std::atomic<uint64_t> *progress,
                    ContainerRow *row);

    std::unique_ptr<uint8_t[]> buffer_;
    size_t buffer_bytes_;
    Sha256 sha_;
};

// True when a row's status says what the file is for good, so that a file
// of the same size and time needs no second look: "ok", "not a regular
// file" and the reasons why a file is no container; false for a file that
// could not be opened or read, which is tried again.
bool StatusIsFinal(const std::string &status);

} // namespace varnelo::tool::index
