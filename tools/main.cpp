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

#include "cli.h"
#include "commands.h"
#include "digest.h"
#include "launch_mount.h"
#include "os.h"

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

// How messages name an option: "-s/--long", or "--long" without a short
// form.
std::string Shown(const OptionSpec &o) {
    return o.short_name != nullptr ? std::string(o.short_name) + "/" + o.name : std::string(o.name);
}

// How "... exclude each other" names an option: its short form when it has
// one.
const char *ShortShown(const OptionSpec &o) { return o.short_name != nullptr ? o.short_name : o.name; }

// The row of option `bit`.
const OptionSpec &Spec(uint32_t bit) {
    for (const OptionSpec &o : kOptions)
        if (o.bit == bit) return o;
    std::abort(); // TablesHoldTogether: every excluded or implied bit has a row
}

// Parses argv. Returns -1 with `*opt` filled and `*command` set when a
// command is to run; otherwise the exit code to end with (help, version,
// usage error).
int ParseArgs(int argc, char **argv, Options *opt, const Command **command) {
    constexpr size_t kNone = std::size(kOptions);
    bool options_done = false;
    uint32_t given = 0; // the options given, and what they imply
    // Each option once: the value that it was given first.
    bool seen[std::size(kOptions)] = {};
    std::string first[std::size(kOptions)];
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (opt->command.empty())
                opt->command = arg;
            else
                opt->args.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_done = true;
            continue;
        }
        if (arg == "-h" || arg == "--help") return PrintHelp(opt->command);
        if (arg == "--version") {
            std::printf("varnelo %s (reader interface %s)\n", VARNELO_TOOL_VERSION, VARNELO_INTERFACE_ID);
            return FinishStdout(kOk);
        }
        // "--long" or "-s", with "VALUE" after it when it takes one, or
        // "--long=VALUE".
        size_t row = kNone;
        const char *value = nullptr;
        for (size_t r = 0; r < std::size(kOptions) && row == kNone; ++r) {
            const OptionSpec &o = kOptions[r];
            const size_t n = std::strlen(o.name);
            if (arg == o.name || (o.short_name != nullptr && arg == o.short_name)) {
                row = r;
                if (o.TakesValue()) {
                    if (i + 1 >= argc) return Usage(arg + " needs a value");
                    value = argv[++i];
                }
            } else if (o.TakesValue() && arg.compare(0, n, o.name) == 0 && arg.size() > n && arg[n] == '=') {
                row = r;
                value = argv[i] + n + 1;
            }
        }
        if (row == kNone) return Usage("unknown option " + arg);
        const OptionSpec &o = kOptions[row];
        if (seen[row]) {
            std::string message = Shown(o) + " is given twice";
            if (value != nullptr) message += " ('" + first[row] + "' and '" + value + "')";
            return Usage(message);
        }
        seen[row] = true;
        if (value != nullptr) first[row] = value;
        if (o.needs_digest && !DigestAvailable())
            return Usage(std::string(o.name) + " is not available in this build: it has no SHA-256 library");
        if (o.flag != nullptr) {
            opt->*o.flag = true;
        } else if (o.text != nullptr) {
            opt->*o.text = value;
        } else {
            uint32_t number = 0;
            if (!ParseIndex(value, &number))
                return Usage(std::string(o.name) + " needs a record number, not '" + value + "'");
            opt->*o.number = number;
        }
        given |= o.bit;
        if (o.implies != 0) {
            given |= o.implies;
            opt->*Spec(o.implies).flag = true;
        }
    }
    if (opt->command.empty()) return Usage("no command given");
    const Command *c = FindCommand(opt->command);
    if (c == nullptr) return Usage("unknown command '" + opt->command + "'");

    // The arguments, then what is given that the command does not take:
    // first the general options and their exclusions, then its own; last
    // what it needs. help takes anything.
    const bool checked = c->options != kAnyOption;
    const std::string usage =
        std::string(checked && (c->options & kReader) != 0 ? "usage: varnelo [--plugin PATH] [--trace] "
                                                            : "usage: varnelo ") +
        c->synopsis;
    const bool by_index = checked && (given & kIndex) != 0;
    if (by_index && (c->options & kIndex) == 0) return Usage(usage);
    const size_t want = by_index ? c->arguments.by_index : c->arguments.count;
    if (opt->args.size() < want || opt->args.size() - want > c->arguments.more) return Usage(usage);
    if (checked) {
        for (const bool general : {true, false}) {
            for (const OptionSpec &o : kOptions)
                if (o.general == general && (given & o.bit) != 0 && (c->options & o.bit) == 0) return Usage(usage);
            for (const OptionSpec &o : kOptions)
                if (o.general == general && o.excludes != 0 && (given & o.bit) != 0 && (given & o.excludes) != 0)
                    return Usage(std::string(ShortShown(Spec(o.excludes))) + " and " + ShortShown(o) +
                                 " exclude each other");
        }
        if ((c->needs & ~given) != 0) return Usage(usage);
    }
    opt->patterns.assign(opt->args.begin() + static_cast<std::ptrdiff_t>(want), opt->args.end());
    *command = c;
    return -1;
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
    const Command *command = nullptr;
    if (const int code = ParseArgs(argc, argv, &opt, &command); code >= 0) return code;

    if (!opt.args.empty()) opt.image_name = opt.args[0];
    // IMAGE "-": standard input, read in place when it is a file, from a
    // temporary copy otherwise.
    if (command->image_from_stdin && !opt.args.empty() && opt.args[0] == "-") {
        std::string path, why;
        if (!os::StdinAsFile(&path, &why)) return Fail(kCannotOpen, "cannot read the image from standard input: %s",
                                                       why.c_str());
        opt.args[0] = path;
        opt.image_name.assign(1, '-');
    }

    // The commands that take containers apart and put them together stand
    // on the archive library alone, with no reader to load.
    if (command->run.on_options != nullptr) return command->run.on_options(opt);
    Session session;
    if (const int code = session.Start(opt); code != kOk) return code;
    return command->run.on_session(session);
} catch (const std::bad_alloc &) {
    std::fputs("varnelo: out of memory\n", stderr);
    return varnelo::tool::kFailure;
}
