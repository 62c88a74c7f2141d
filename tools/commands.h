// The command line of varnelo: its options and its commands, one row each.
// These two tables drive the parsing, the checks of what a command takes
// (and the usage errors they give), the dispatch and the help; the tool's
// tests read them too.
//
// A new option: a bit in Option, a field in Options, a row in kOptions, and
// the bit in the rows of the commands that take it. A new command: its
// function's declaration and its row below, its cmd_NAME.cpp, its help text
// tools/help/varnelo-NAME.txt (kHelpNAME) and its section of the man page.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "varnelo_help.h"

namespace varnelo::tool {

// The options, one bit each.
enum Option : uint32_t {
    kPlugin = 1u << 0,
    kTrace = 1u << 1,
    kTraceRaw = 1u << 2,
    kQuiet = 1u << 3,
    kVerbose = 1u << 4,
    kJson = 1u << 5,
    kSha256 = 1u << 6,
    kOutput = 1u << 7,
    kDir = 1u << 8,
    kIndex = 1u << 9,
    kForce = 1u << 10,
    kSkipExisting = 1u << 11,
    kPlain = 1u << 12,
    kEnciphered = 1u << 13,
    kSync = 1u << 14,
    kFollowLinks = 1u << 15,
    kFileDigest = 1u << 16,
    kFollow = 1u << 17,
    kJobs = 1u << 18,
    kForeground = 1u << 27,
    kStrict = 1u << 24,
    kHeader = 1u << 25,
};
// What every command that reads through a reader takes.
inline constexpr uint32_t kReader = kPlugin | kTrace | kTraceRaw;
inline constexpr uint32_t kVerbosity = kQuiet | kVerbose;
// help's options: it takes every option and looks at none.
inline constexpr uint32_t kAnyOption = UINT32_MAX;

// The parsed command line.
struct Options {
    std::string command;
    std::vector<std::string> args;
    const char *plugin = nullptr;
    const char *output = nullptr;
    const char *dir = nullptr;
    std::optional<uint32_t> index;
    bool trace = false;
    bool trace_raw = false; // --trace-raw: the channel's bytes as they are
    bool json = false;
    bool sha256 = false; // list, check: each record's SHA-256
    bool force = false;
    bool skip_existing = false;
    bool sync = false;    // extract, extract-all: new files flushed to the disk too
    bool quiet = false;   // -q: errors only
    bool verbose = false; // -v: a line per record written or tested
    std::vector<std::string> patterns; // after IMAGE: the records to take (list, check, extract-all)
    bool plain = false;      // pack --plain
    bool enciphered = false; // pack --enciphered
    bool follow_links = false; // pack --follow-links: links in DIR whoever owns them
    bool foreground = false;   // mount -f: the mount stays in the foreground
    bool strict = false;       // pack --strict: files that the manifest does not name are an error
    const char *header = nullptr; // create --header FILE: the header's 80 bytes
    std::string image_name; // IMAGE as output and messages name it: "-" for standard input
    bool file_digest = false;   // index --file-digest: each file's own SHA-256
    bool follow = false;        // index --follow: links beneath a folder followed
    const char *jobs = nullptr; // index -j N: its workers
};

// An option: how it is spelt and what it sets. Each may be given once;
// messages name it "-s/--long" (or "--long"), and "-s" (or "--long") when
// it may not go with another.
struct OptionRow {
    uint32_t bit;
    const char *name;                  // "--long"
    const char *short_name = nullptr;  // "-s", or none
    // Checked against the command before the command's own options (and
    // the exclusions among them before theirs): --plugin, --trace, -q, -v.
    bool general = false;
    uint32_t excludes = 0; // the bit of an earlier row that may not be given with it
    uint32_t implies = 0;  // the bit of an earlier flag that it sets as well
    bool needs_digest = false; // refused when the build has no SHA-256 library
    // What it sets: a flag; or, taking a value ("--long VALUE", "-s VALUE",
    // "--long=VALUE"), the text or a record number (decimal, below 2^32).
    bool Options::*flag = nullptr;
    const char *Options::*text = nullptr;
    std::optional<uint32_t> Options::*number = nullptr;

    constexpr bool TakesValue() const { return text != nullptr || number != nullptr; }
};

inline constexpr OptionRow kOptions[] = {
    {.bit = kPlugin, .name = "--plugin", .general = true, .text = &Options::plugin},
    {.bit = kTrace, .name = "--trace", .general = true, .flag = &Options::trace},
    {.bit = kTraceRaw, .name = "--trace-raw", .general = true, .implies = kTrace, .flag = &Options::trace_raw},
    {.bit = kQuiet, .name = "--quiet", .short_name = "-q", .general = true, .flag = &Options::quiet},
    {.bit = kVerbose, .name = "--verbose", .short_name = "-v", .general = true, .excludes = kQuiet,
     .flag = &Options::verbose},
    {.bit = kJson, .name = "--json", .flag = &Options::json},
    {.bit = kSha256, .name = "--sha256", .needs_digest = true, .flag = &Options::sha256},
    {.bit = kOutput, .name = "--output", .short_name = "-o", .text = &Options::output},
    {.bit = kDir, .name = "--dir", .short_name = "-d", .text = &Options::dir},
    {.bit = kIndex, .name = "--index", .number = &Options::index},
    {.bit = kForce, .name = "--force", .flag = &Options::force},
    {.bit = kSkipExisting, .name = "--skip-existing", .excludes = kForce, .flag = &Options::skip_existing},
    {.bit = kPlain, .name = "--plain", .flag = &Options::plain},
    {.bit = kEnciphered, .name = "--enciphered", .excludes = kPlain, .flag = &Options::enciphered},
    {.bit = kSync, .name = "--sync", .flag = &Options::sync},
    {.bit = kFollowLinks, .name = "--follow-links", .flag = &Options::follow_links},
    {.bit = kForeground, .name = "--foreground", .short_name = "-f", .flag = &Options::foreground},
    {.bit = kStrict, .name = "--strict", .flag = &Options::strict},
    {.bit = kHeader, .name = "--header", .text = &Options::header},
    {.bit = kFileDigest, .name = "--file-digest", .needs_digest = true, .flag = &Options::file_digest},
    {.bit = kFollow, .name = "--follow", .flag = &Options::follow},
    {.bit = kJobs, .name = "--jobs", .short_name = "-j", .text = &Options::jobs},
};

// The arguments a command takes after its name.
struct Arguments {
    size_t count = 0;    // without --index
    size_t by_index = 0; // with --index (which replaces the tags): taken when kIndex is
    size_t more = 0;     // how many more may follow without --index (patterns, help's COMMAND,
                         // extract's SUBTYPE after NAME as MAINTYPE); kAny: no limit
};
inline constexpr size_t kAny = SIZE_MAX;

class Session;

// The function that runs a command, with its exit code as the result; on
// failure the reason has been told on standard error. Either it reads
// through a reader, on a session that is started for it, or it works on the
// command line alone. There is no default: a row without one does not
// build.
struct Runner {
    constexpr Runner(int (*f)(Session &)) : on_session(f), takes_session(true) {}
    constexpr Runner(int (*f)(const Options &)) : on_options(f) {}
    int (*on_session)(Session &) = nullptr;
    int (*on_options)(const Options &) = nullptr;
    bool takes_session = false; // which of the two it is, for checks while compiling
};

struct Command {
    const char *name;
    // Its usage error: "usage: varnelo " (with "[--plugin PATH] [--trace] "
    // when it takes kReader) and this.
    const char *synopsis;
    Arguments arguments = {};
    uint32_t options;   // the Option bits it takes
    uint32_t needs = 0; // the options that must be given
    bool image_from_stdin = false; // its first argument is IMAGE, which may be "-" for standard input
    Runner run;
    std::string_view help; // "varnelo help NAME" and "varnelo NAME --help"
};

// The commands, one file each.
int RunList(Session &s);
int RunCheck(Session &s);
int RunExtract(Session &s);
int RunExtractAll(Session &s);
int RunUnpack(const Options &opt);
int RunPack(const Options &opt);
int RunReplace(const Options &opt);
int RunAdd(const Options &opt);
int RunRemove(const Options &opt);
int RunRename(const Options &opt);
int RunCreate(const Options &opt);
int RunMap(const Options &opt);
int RunMount(const Options &opt); // mount and umount
int RunDiff(const Options &opt);
int RunIndex(const Options &opt);
int RunInfo(Session &s);
int RunHelp(const Options &opt);

inline constexpr Command kCommands[] = {
    {.name = "list",
     .synopsis = "list IMAGE [PATTERN...] [--json] [--sha256] [-q | -v]",
     .arguments = {.count = 1, .more = kAny},
     .options = kReader | kJson | kSha256 | kVerbosity,
     .image_from_stdin = true,
     .run = RunList,
     .help = kHelpList},
    {.name = "check",
     .synopsis = "check IMAGE [PATTERN...] [--json] [--sha256] [-q | -v]",
     .arguments = {.count = 1, .more = kAny},
     .options = kReader | kJson | kSha256 | kVerbosity,
     .image_from_stdin = true,
     .run = RunCheck,
     .help = kHelpCheck},
    {.name = "extract",
     .synopsis = "extract IMAGE NAME [-o FILE] [--sync] [-q | -v] | "
                 "extract IMAGE MAINTYPE SUBTYPE [-o FILE] [--sync] [-q | -v] | "
                 "extract IMAGE --index N [-o FILE] [--sync] [-q | -v]",
     .arguments = {.count = 2, .by_index = 1, .more = 1},
     .options = kReader | kOutput | kIndex | kSync | kVerbosity,
     .image_from_stdin = true,
     .run = RunExtract,
     .help = kHelpExtract},
    {.name = "extract-all",
     .synopsis = "extract-all IMAGE [PATTERN...] [-d DIR] [--force | --skip-existing] [--sync] [-q | -v]",
     .arguments = {.count = 1, .more = kAny},
     .options = kReader | kDir | kForce | kSkipExisting | kSync | kVerbosity,
     .image_from_stdin = true,
     .run = RunExtractAll,
     .help = kHelpExtractAll},
    {.name = "unpack",
     .synopsis = "unpack IMAGE -d DIR [--force] [-q | -v]",
     .arguments = {.count = 1},
     .options = kDir | kForce | kVerbosity,
     .needs = kDir,
     .image_from_stdin = true,
     .run = RunUnpack,
     .help = kHelpUnpack},
    {.name = "pack",
     .synopsis = "pack DIR -o IMAGE [--plain | --enciphered] [--follow-links] [--strict] [--force] [-q | -v]",
     .arguments = {.count = 1},
     .options = kOutput | kForce | kPlain | kEnciphered | kFollowLinks | kStrict | kVerbosity,
     .needs = kOutput,
     .run = RunPack,
     .help = kHelpPack},
    {.name = "replace",
     .synopsis = "replace IMAGE MAINTYPE SUBTYPE FILE -o OUT [--force] [-q | -v] | "
                 "replace IMAGE --index N FILE -o OUT [--force] [-q | -v]",
     .arguments = {.count = 4, .by_index = 2},
     .options = kOutput | kIndex | kForce | kVerbosity,
     .needs = kOutput,
     .image_from_stdin = true,
     .run = RunReplace,
     .help = kHelpReplace},
    {.name = "add",
     .synopsis = "add IMAGE MAINTYPE SUBTYPE FILE [-o OUT] [--force] [-q]",
     .arguments = {.count = 4},
     .options = kOutput | kForce | kQuiet,
     .image_from_stdin = true,
     .run = RunAdd,
     .help = kHelpAdd},
    {.name = "remove",
     .synopsis = "remove IMAGE MAINTYPE SUBTYPE [-o OUT] [--force] [-q] | "
                 "remove IMAGE --index N [-o OUT] [--force] [-q]",
     .arguments = {.count = 3, .by_index = 1},
     .options = kOutput | kIndex | kForce | kQuiet,
     .image_from_stdin = true,
     .run = RunRemove,
     .help = kHelpRemove},
    {.name = "rename",
     .synopsis = "rename IMAGE MAINTYPE SUBTYPE NEWMAIN NEWSUB [-o OUT] [--force] [-q] | "
                 "rename IMAGE --index N NEWMAIN NEWSUB [-o OUT] [--force] [-q]",
     .arguments = {.count = 5, .by_index = 3},
     .options = kOutput | kIndex | kForce | kQuiet,
     .image_from_stdin = true,
     .run = RunRename,
     .help = kHelpRename},
    {.name = "create",
     .synopsis = "create -o IMAGE [--enciphered] [--header FILE] [--force] [-q | -v] (MAINTYPE SUBTYPE FILE)... | "
                 "create -o IMAGE [--enciphered] [--header FILE] [--force] [-q | -v] DIR",
     .arguments = {.count = 1, .more = kAny},
     .options = kOutput | kEnciphered | kHeader | kForce | kVerbosity,
     .needs = kOutput,
     .run = RunCreate,
     .help = kHelpCreate},
    {.name = "map",
     .synopsis = "map IMAGE -o FILE.svg|FILE.html [--force]",
     .arguments = {.count = 1},
     .options = kOutput | kForce,
     .needs = kOutput,
     .image_from_stdin = true,
     .run = RunMap,
     .help = kHelpMap},
    {.name = "mount",
     .synopsis = "mount IMAGE DIR [-f] [-o OPTION,...]",
     .arguments = {.count = 2},
     .options = kOutput | kForeground,
     .run = RunMount,
     .help = kHelpMount},
    {.name = "umount", .synopsis = "umount DIR", .arguments = {.count = 1}, .options = 0, .run = RunMount,
     .help = kHelpUmount},
    {.name = "diff",
     .synopsis = "diff A B [--json] [--sha256] [-q]",
     .arguments = {.count = 2},
     .options = kJson | kSha256 | kQuiet,
     .run = RunDiff,
     .help = kHelpDiff},
    {.name = "index",
     .synopsis = "index -o CORPUS.db PATH... [-j N] [--sha256] [--file-digest] [--follow] [-q | -v]",
     .arguments = {.count = 1, .more = kAny},
     .options = kOutput | kJobs | kSha256 | kFileDigest | kFollow | kVerbosity,
     .needs = kOutput,
     .run = RunIndex,
     .help = kHelpIndex},
    {.name = "info", .synopsis = "info", .options = kReader, .run = RunInfo, .help = kHelpInfo},
    {.name = "help",
     .synopsis = "help [COMMAND]",
     .arguments = {.more = 1},
     .options = kAnyOption,
     .run = RunHelp,
     .help = kHelpHelp},
};

// The row of `name`, or null when there is no such command.
const Command *FindCommand(std::string_view name);

// Prints the help of `command`, the overview when it is empty. Returns kOk;
// kUsage for an unknown command, kCannotWrite when standard output refused.
int PrintHelp(const std::string &command);

// A command as the tool's tests see it: its row without its function.
struct CommandInfo {
    const char *name;
    const char *synopsis;
    uint32_t options;
    bool reader;
    std::string_view help;
};

// kCommands without the functions, made while compiling, so that code that
// does not link the commands can read the table.
consteval std::array<CommandInfo, std::size(kCommands)> CommandInfos() {
    std::array<CommandInfo, std::size(kCommands)> infos{};
    for (size_t i = 0; i < infos.size(); ++i) {
        const Command &c = kCommands[i];
        infos[i] = {c.name, c.synopsis, c.options, c.run.takes_session, c.help};
    }
    return infos;
}

// Whether the tables hold together: every command named once, with a
// synopsis and a help text; the reader's options exactly on the commands
// that run on a session; --index exactly where there is an argument count
// for it; the options it needs among those it takes; every option row a
// bit of its own, spelt once, and what it excludes or implies an earlier row.
consteval bool TablesHoldTogether() {
    uint32_t bits = 0;
    for (size_t i = 0; i < std::size(kOptions); ++i) {
        const OptionRow &o = kOptions[i];
        if (o.bit == 0 || (o.bit & (o.bit - 1)) != 0 || (bits & o.bit) != 0) return false;
        if ((o.excludes & ~bits) != 0 || (o.implies & ~bits) != 0) return false;
        if (int{o.flag != nullptr} + int{o.text != nullptr} + int{o.number != nullptr} != 1) return false;
        if (o.name == nullptr || std::string_view(o.name).substr(0, 2) != "--") return false;
        bits |= o.bit;
    }
    for (size_t i = 0; i < std::size(kCommands); ++i) {
        const Command &c = kCommands[i];
        if (c.name == nullptr || c.synopsis == nullptr || c.help.empty()) return false;
        for (size_t j = 0; j < i; ++j)
            if (std::string_view(kCommands[j].name) == c.name) return false;
        if (std::string_view(c.synopsis).substr(0, std::string_view(c.name).size()) != c.name) return false;
        if (c.options == kAnyOption) continue;
        if ((c.options & ~bits) != 0 || (c.needs & ~c.options) != 0) return false;
        const bool reader = (c.options & kReader) != 0;
        if (reader != c.run.takes_session || (reader && (c.options & kReader) != kReader)) return false;
        if (((c.options & kIndex) != 0) != (c.arguments.by_index != 0)) return false;
    }
    return true;
}
static_assert(TablesHoldTogether(), "the option and command tables do not hold together");

} // namespace varnelo::tool
