// What unpack, pack and replace share: opening a container through the
// archive library with the tool's messages, writing a stream with holes,
// and the writer's statuses as exit codes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "cli.h"
#include "owned.h"
#include "repack/repack.h"
#include "varnelo_archive.h"

namespace varnelo::tool {

// Opens `path` with the archive library. Returns kOk with `*archive` set;
// otherwise kCannotOpen, kNotContainer or kFailure, with the reason told as
// list and check tell it, naming the image `name`.
int OpenArchive(const char *path, const char *name, VarneloArchive **archive);

// "\"MAIN\" \"SUB\"" for the record.
std::string RecordTagsText(const repack::RecordEntry &record);

// With -v, tells where each record of the finished `writer` went, one line
// per record: "record I (TAGS): N bytes at 0xOFFSET", ", changed" for a record
// whose data was stored anew. Nothing otherwise.
void TellPlaced(const Options &opt, const VarneloWriter *writer, const repack::Manifest &manifest,
                const std::vector<repack::ItemSource> &items);

// True when OUT is "-": the new container goes to standard output, as it
// is written (there is no file to publish).
bool ToStdout(const Options &opt);

// A container goes to standard output only when that is no terminal, or
// with --force (as gzip wants -f). Returns kOk when OUT may be written;
// otherwise kCannotWrite, told.
int RefuseTerminal(const Options &opt);

// OUT as messages name it: 'PATH', or standard output.
std::string OutputName(const Options &opt);

// Starts the writer for OUT with `flags` (VARNELO_WRITE_*): a path target,
// or standard output through a sink. Returns kOk with `*writer` set;
// otherwise the exit code, told.
int CreateWriter(const Options &opt, uint32_t flags, Writer *writer);

// The exit code for a writer's status: kFailure for a limit of the format,
// kCannotOpen for an item's data that cannot be read, kCannotWrite for the
// output, kFailure otherwise.
int WriterExit(int32_t status);

// Tells why the writer failed with `status` (its message `why`) and returns
// the exit code: "cannot make OUT: WHY" (WHY alone when it is the writer's
// "cannot write 'OUT': ..." of an output it could not open); when standard
// output refused a
// write, "cannot write the output: " and the system's reason, as a refused
// last flush is told; when OUT's name was taken meanwhile (EXISTS), as a
// name taken before the start is told.
int WriterFailed(const Options &opt, int32_t status, const std::string &why);

// Appends bytes to a stream, leaving aligned runs of 64 KiB of zeros as
// holes (a seek past them), and gives the file its length at the end.
class HoleWriter {
  public:
    explicit HoleWriter(std::FILE *stream) : stream_(stream) {}
    // Returns false with the system's reason in `*why`.
    bool Write(const uint8_t *data, size_t length, std::string *why);
    bool Finish(std::string *why);
    // True once a write or seek failed.
    bool failed() const { return failed_; }

  private:
    bool Skip(std::string *why);
    std::FILE *stream_;
    uint64_t position_ = 0;
    uint64_t pending_ = 0; // zeros not yet written
    bool failed_ = false;
};

} // namespace varnelo::tool
