// varnelo: the reference host. Lists what an image container holds, tests
// it and gets its items out, through the reader linked into this program or
// through a plug-in loaded from a file, exactly as any host would.
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "cli.h"
#include "digest.h"
#include "launch_mount.h"
#include "os.h"
#include "repack_cli.h"
#include "varnelo_help.h"

namespace varnelo::tool {
namespace {

// Parses a record index: decimal digits only, below 2^32. Returns true with
// `*index` set.
bool ParseIndex(const char *text, uint32_t *index) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (errno != 0 || *end != '\0' || v > UINT32_MAX) return false;
    *index = static_cast<uint32_t>(v);
    return true;
}

// Writes `text` to standard output. Returns kOk once it was written whole;
// otherwise kCannotWrite, with a message.
int PrintText(const char *text) {
    std::fputs(text, stdout);
    return FinishStdout(kOk);
}

// The help of `command`, or null when there is no such command.
const char *CommandHelpText(const std::string &command) {
    for (const CommandHelp &h : kCommandHelp)
        if (command == h.command) return h.text;
    return nullptr;
}

// Prints the help of `command`, the overview when it is empty. Returns kOk;
// kUsage for an unknown command, kCannotWrite when standard output refused.
int PrintHelp(const std::string &command) {
    if (command.empty()) return PrintText(kHelpText);
    const char *text = CommandHelpText(command);
    if (text == nullptr) return Usage("unknown command '" + command + "'");
    return PrintText(text);
}

// Parses argv. Returns -1 with `*opt` filled when a command is to run;
// otherwise the exit code to end with (help, version, usage error).
int ParseArgs(int argc, char **argv, Options *opt) {
    bool options_done = false;
    // Each option once: the value that it was given first, by the name that
    // messages give it.
    std::vector<std::pair<std::string, std::string>> given;
    auto once = [&](const std::string &name, const char *value) -> bool {
        for (const auto &[n, v] : given) {
            if (n != name) continue;
            std::string message = name + " is given twice";
            if (value != nullptr) message += " ('" + v + "' and '" + value + "')";
            Usage(message);
            return false;
        }
        given.emplace_back(name, value != nullptr ? value : "");
        return true;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char * { return i + 1 < argc ? argv[++i] : nullptr; };
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (opt->command.empty())
                opt->command = arg;
            else
                opt->args.push_back(arg);
        } else if (arg == "--") {
            options_done = true;
        } else if (arg == "-h" || arg == "--help") {
            return PrintHelp(opt->command);
        } else if (arg == "--version") {
            std::printf("varnelo %s (reader interface %s)\n", VARNELO_TOOL_VERSION, VARNELO_INTERFACE_ID);
            return FinishStdout(kOk);
        } else if (arg == "-q" || arg == "--quiet" || arg == "-v" || arg == "--verbose") {
            const bool quiet = arg == "-q" || arg == "--quiet";
            if (!once(quiet ? "-q/--quiet" : "-v/--verbose", nullptr)) return kUsage;
            (quiet ? opt->quiet : opt->verbose) = true;
        } else if (arg == "-f" || arg == "--foreground") {
            if (!once("-f/--foreground", nullptr)) return kUsage;
            opt->foreground = true;
        } else if (arg == "--trace" || arg == "--trace-raw" || arg == "--json" || arg == "--sha256" ||
                   arg == "--force" || arg == "--skip-existing" || arg == "--plain" || arg == "--enciphered") {
            if (!once(arg, nullptr)) return kUsage;
            if (arg == "--sha256" && !DigestAvailable())
                return Usage("--sha256 is not available in this build: it has no SHA-256 library");
            if (arg == "--trace") opt->trace = true;
            else if (arg == "--trace-raw") opt->trace = opt->trace_raw = true;
            else if (arg == "--json") opt->json = true;
            else if (arg == "--sha256") opt->sha256 = true;
            else if (arg == "--force") opt->force = true;
            else if (arg == "--plain") opt->plain = true;
            else if (arg == "--enciphered") opt->enciphered = true;
            else opt->skip_existing = true;
        } else {
            // An option with a value: "--name VALUE", "-n VALUE" or
            // "--name=VALUE".
            static constexpr struct {
                const char *name, *short_name;
            } kValued[] = {{"--plugin", nullptr}, {"--output", "-o"}, {"--dir", "-d"}, {"--index", nullptr}};
            const char *name = nullptr;
            const char *v = nullptr;
            for (const auto &o : kValued) {
                const size_t n = std::strlen(o.name);
                if (arg == o.name || (o.short_name != nullptr && arg == o.short_name)) {
                    name = o.name;
                    v = value();
                    if (v == nullptr) return Usage(arg + " needs a value");
                } else if (arg.compare(0, n, o.name) == 0 && arg.size() > n && arg[n] == '=') {
                    name = o.name;
                    v = argv[i] + n + 1;
                }
                if (name != nullptr) break;
            }
            if (name == nullptr) return Usage("unknown option " + arg);
            const std::string shown = std::strcmp(name, "--output") == 0 ? "-o/--output"
                                      : std::strcmp(name, "--dir") == 0  ? "-d/--dir"
                                                                         : name;
            if (!once(shown, v)) return kUsage;
            if (std::strcmp(name, "--plugin") == 0) {
                opt->plugin = v;
            } else if (std::strcmp(name, "--output") == 0) {
                opt->output = v;
            } else if (std::strcmp(name, "--dir") == 0) {
                opt->dir = v;
            } else {
                uint32_t index = 0;
                if (!ParseIndex(v, &index)) return Usage(std::string("--index needs a record number, not '") + v + "'");
                opt->index = index;
            }
        }
    }
    if (opt->command.empty()) return Usage("no command given");
    if (opt->command == "help") {
        if (opt->args.size() > 1) return Usage("usage: varnelo help [COMMAND]");
        return PrintHelp(opt->args.empty() ? std::string() : opt->args[0]);
    }

    struct Shape {
        const char *command = nullptr;
        size_t args = 0;           // IMAGE and the tags; patterns may follow when `patterns`
        size_t index_args = 0;     // the same with --index; 0: --index is not taken
        bool patterns = false;     // takes patterns after its arguments
        bool json = false;         // --json and --sha256
        bool output = false;       // -o
        bool dir = false;          // -d
        bool force = false;        // --force
        bool skip = false;         // --skip-existing
        bool form = false;         // --plain, --enciphered
        bool verbosity = false;    // -q and -v
        bool reader = false;       // --plugin and --trace: it reads through a reader
        bool needs_output = false; // -o must be given
        bool needs_dir = false;    // -d must be given
        bool foreground = false;   // -f
        const char *usage = nullptr;
    };
    static constexpr Shape kShapes[] = {
        {.command = "list", .args = 1, .patterns = true, .json = true, .verbosity = true, .reader = true,
         .usage = "list IMAGE [PATTERN...] [--json] [--sha256] [-q | -v]"},
        {.command = "check", .args = 1, .patterns = true, .json = true, .verbosity = true, .reader = true,
         .usage = "check IMAGE [PATTERN...] [--json] [--sha256] [-q | -v]"},
        {.command = "extract", .args = 3, .index_args = 1, .output = true, .verbosity = true, .reader = true,
         .usage = "extract IMAGE MAINTYPE SUBTYPE [-o FILE] [-q | -v] | extract IMAGE --index N [-o FILE] [-q | -v]"},
        {.command = "extract-all", .args = 1, .patterns = true, .dir = true, .force = true, .skip = true,
         .verbosity = true, .reader = true,
         .usage = "extract-all IMAGE [PATTERN...] [-d DIR] [--force | --skip-existing] [-q | -v]"},
        {.command = "unpack", .args = 1, .dir = true, .force = true, .verbosity = true, .needs_dir = true,
         .usage = "unpack IMAGE -d DIR [--force] [-q | -v]"},
        {.command = "pack", .args = 1, .output = true, .force = true, .form = true, .verbosity = true,
         .needs_output = true, .usage = "pack DIR -o IMAGE [--plain | --enciphered] [--force] [-q | -v]"},
        {.command = "replace", .args = 4, .index_args = 2, .output = true, .force = true, .verbosity = true,
         .needs_output = true,
         .usage = "replace IMAGE MAINTYPE SUBTYPE FILE -o OUT [--force] [-q | -v] | "
                  "replace IMAGE --index N FILE -o OUT [--force] [-q | -v]"},
        {.command = "mount", .args = 2, .output = true, .foreground = true,
         .usage = "mount IMAGE DIR [-f] [-o OPTION,...]"},
        {.command = "umount", .args = 1, .usage = "umount DIR"},
        {.command = "info", .reader = true, .usage = "info"},
    };
    for (const Shape &s : kShapes) {
        if (opt->command != s.command) continue;
        const std::string usage =
            std::string(s.reader ? "usage: varnelo [--plugin PATH] [--trace] " : "usage: varnelo ") + s.usage;
        const bool by_index = opt->index.has_value();
        if (by_index && s.index_args == 0) return Usage(usage);
        const size_t want = by_index ? s.index_args : s.args;
        if (opt->args.size() < want || (opt->args.size() > want && !s.patterns)) return Usage(usage);
        if ((opt->plugin != nullptr || opt->trace) && !s.reader) return Usage(usage);
        if ((opt->quiet || opt->verbose) && !s.verbosity) return Usage(usage);
        if (opt->quiet && opt->verbose) return Usage("-q and -v exclude each other");
        if ((opt->json && !s.json) || (opt->output && !s.output) || (opt->dir && !s.dir)) return Usage(usage);
        if (opt->sha256 && !s.json) return Usage(usage); // the commands of --json take --sha256 too
        if ((opt->force && !s.force) || (opt->skip_existing && !s.skip)) return Usage(usage);
        if ((opt->plain || opt->enciphered) && !s.form) return Usage(usage);
        if (opt->foreground && !s.foreground) return Usage(usage);
        if (opt->force && opt->skip_existing) return Usage("--force and --skip-existing exclude each other");
        if (opt->plain && opt->enciphered) return Usage("--plain and --enciphered exclude each other");
        if ((s.needs_output && opt->output == nullptr) || (s.needs_dir && opt->dir == nullptr)) return Usage(usage);
        opt->patterns.assign(opt->args.begin() + static_cast<std::ptrdiff_t>(want), opt->args.end());
        return -1;
    }
    return Usage("unknown command '" + opt->command + "'");
}

} // namespace
} // namespace varnelo::tool

// Runs the command line's command. Returns its exit code; kFailure when
// memory runs out on the tool's side.
int main(int argc, char **argv) try {
    using namespace varnelo::tool;
    os::UseBinaryStdStreams();
    os::RemoveTempOnSignals();
    Options opt;
    if (const int code = ParseArgs(argc, argv, &opt); code >= 0) return code;

    if (!opt.args.empty()) opt.image_name = opt.args[0];
    // IMAGE "-": standard input, read in place when it is a file, from a
    // temporary copy otherwise.
    if (opt.command == "mount" || opt.command == "umount") return RunMount(opt);
    if (opt.command != "info" && opt.command != "pack" && !opt.args.empty() && opt.args[0] == "-") {
        std::string path, why;
        if (!os::StdinAsFile(&path, &why)) return Fail(kCannotOpen, "cannot read the image from standard input: %s",
                                                       why.c_str());
        opt.args[0] = path;
        opt.image_name.assign(1, '-');
    }

    // The commands that take containers apart and put them together stand
    // on the archive library alone, with no reader to load.
    if (opt.command == "unpack") return RunUnpack(opt);
    if (opt.command == "pack") return RunPack(opt);
    if (opt.command == "replace") return RunReplace(opt);

    Session session;
    if (const int code = session.Start(opt); code != kOk) return code;
    if (opt.command == "info") return RunInfo(session);
    if (opt.command == "list") return RunList(session);
    if (opt.command == "check") return RunCheck(session);
    if (opt.command == "extract") return RunExtract(session);
    return RunExtractAll(session);
} catch (const std::bad_alloc &) {
    std::fputs("varnelo: out of memory\n", stderr);
    return varnelo::tool::kFailure;
}
