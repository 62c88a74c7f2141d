// What every command of the reference host shares: the exit codes, the
// parsed command line, messages, and the session (the reader, the trace and
// the read buffer of one run).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "catalogue.h"
#include "commands.h"
#include "drive.h"
#include "exit_codes.h"
#include "host.h"
#include "owned.h"
#include "record_stream.h"

namespace varnelo::tool {



// Prints "varnelo: MESSAGE" on standard error and returns `code`.
int Fail(int code, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Closes `image`, then tells the failure as Fail does, so that the reader's
// closing lines on a trace come before the message, as they come before
// what a command tells at its end. Returns `code`.
int CloseAndFail(Image &image, int code, const char *format, ...) __attribute__((format(printf, 3, 4)));

// Prints the usage error and the pointer to the help: "varnelo help NAME"
// once the command line's command is known (SetUsageCommand), "varnelo
// --help" before. Returns kUsage.
int Usage(const std::string &message);

// The command whose help usage errors point to from now on.
void SetUsageCommand(const char *name);

// The command of kCommands nearest to `typed` by edit distance (a swap of
// two neighbours counting as one edit), or null when none is near enough to
// be what was meant.
const char *NearestCommand(std::string_view typed);

// "unknown command 'TYPED'", with "; did you mean 'NAME'?" when a command
// is near it.
std::string UnknownCommand(const std::string &typed);

// Finishes writing standard output. Returns `code`, or kCannotWrite (with a
// message) when standard output refused what was written.
int FinishStdout(int code);

// True when the command draws a progress bar: standard error is a terminal
// and none of -q, -v and --trace is given.
bool ShowsProgress(const Options &opt);

// A tag as messages show it: its text form in double quotes, a quote
// inside written \x22.
std::string Quoted(const uint8_t *tag, size_t width);

// "\"MAIN\" \"SUB\"" for a record.
std::string QuotedTags(const RecordTags &tags);

// Reads the catalogue of the image at `path` (catalogue.h), which messages
// call `name`. Returns kOk; otherwise kCannotOpen, kNotContainer or
// kFailure, with the reason told.
int LoadCatalogue(const char *path, const char *name, Catalogue *catalogue);

// Tells why the image that messages call `name` did not open. Returns its
// exit code: kCannotOpen, kNotContainer or kFailure.
int TellOpenFailure(const OpenFailure &failure, const char *name);

// "no record matches 'PATTERN'", with "; did you mean 'PATTERN *'?" when
// the pattern followed by " *" (a maintype and any subtype) matches.
std::string NoMatchText(const Catalogue &catalogue, const std::string &pattern);

// The records that the command line's patterns select (SelectRecords), one
// flag per record of `catalogue`. Returns kOk; kNoItem after naming, one line
// each, the patterns that select no record.
int SelectedRecords(const Catalogue &catalogue, const Options &opt, std::vector<bool> *selected);

// The reader, the trace and the buffer of one run, set up in that order and
// given back in the reverse.
class Session {
public:
    Session() = default;
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;
    ~Session();

    // Returns kOk when everything is ready; kNoPlugin or kFailure otherwise.
    int Start(const Options &opt);

    // True when the reader is the core linked into this program, which can
    // also open a record by its index.
    bool BuiltIn() const { return reader.library == nullptr; }

    // Reads the catalogue of the image at `path` and opens it through the
    // reader; messages name it options->image_name. Returns kOk with both
    // set; kCannotOpen or kNotContainer with the reason told, and nothing
    // open.
    int OpenImage(const char *path, Catalogue *catalogue, Image *image);

    // Opens record `index` for reading into `*stream`: by its tags through
    // the reader when they reach it, otherwise by its index when the reader
    // is built in. Returns true; false with `*stream` not open (a plug-in
    // and a record its tags cannot reach, or the reader refused).
    bool OpenRecord(ImageHandle *image, const Catalogue &catalogue, uint32_t index, RecordStream *stream);

    const Options *options = nullptr;
    Reader reader;
    ReadBuffer buffer;

private:
    bool tracing_ = false;
};

// Why the copy of record `index` ended after `done` of its `size` bytes.
// Returns kShortItem when the file lacks the next byte ("its data ends after
// N of M bytes"); kFailure when the file holds it and the reader delivered
// nothing all the same ("the reader delivered nothing at byte N of M although
// the file holds them (out of memory or a read error)"). The text goes to
// `*why`.
int ShortReadCode(const Catalogue &catalogue, uint32_t index, uint64_t done, uint32_t size, std::string *why);

} // namespace varnelo::tool
