// varnelo: the reference host. Lists what an image container holds, tests
// it and gets its items out, through the reader linked into this program or
// through a plug-in loaded from a file, exactly as any host would.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "cli.h"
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

// Parses argv. Returns -1 with `*opt` filled when a command is to run;
// otherwise the exit code to end with (help, version, usage error).
int ParseArgs(int argc, char **argv, Options *opt) {
    bool options_done = false;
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
            std::fputs(kHelpText, stdout);
            return std::fflush(stdout) == 0 ? kOk : kCannotWrite;
        } else if (arg == "--version") {
            std::printf("varnelo %s (reader interface %s)\n", VARNELO_TOOL_VERSION, VARNELO_INTERFACE_ID);
            return std::fflush(stdout) == 0 ? kOk : kCannotWrite;
        } else if (arg == "--trace") {
            opt->trace = true;
        } else if (arg == "--json") {
            opt->json = true;
        } else if (arg == "--force") {
            opt->force = true;
        } else if (arg == "--skip-existing") {
            opt->skip_existing = true;
        } else if (arg == "--plain") {
            opt->plain = true;
        } else if (arg == "--enciphered") {
            opt->enciphered = true;
        } else if (arg == "--plugin" || arg == "-o" || arg == "--output" || arg == "-d" || arg == "--dir" ||
                   arg == "--index") {
            const char *v = value();
            if (v == nullptr) return Usage(arg + " needs a value");
            if (arg == "--plugin") {
                opt->plugin = v;
            } else if (arg == "-o" || arg == "--output") {
                opt->output = v;
            } else if (arg == "--index") {
                uint32_t index = 0;
                if (!ParseIndex(v, &index)) return Usage(std::string("--index needs a record number, not '") + v + "'");
                opt->index = index;
            } else {
                opt->dir = v;
            }
        } else if (arg.rfind("--plugin=", 0) == 0) {
            opt->plugin = argv[i] + 9;
        } else if (arg.rfind("--output=", 0) == 0) {
            opt->output = argv[i] + 9;
        } else if (arg.rfind("--dir=", 0) == 0) {
            opt->dir = argv[i] + 6;
        } else if (arg.rfind("--index=", 0) == 0) {
            uint32_t index = 0;
            if (!ParseIndex(argv[i] + 8, &index))
                return Usage(std::string("--index needs a record number, not '") + (argv[i] + 8) + "'");
            opt->index = index;
        } else {
            return Usage("unknown option " + arg);
        }
    }
    if (opt->command.empty()) return Usage("no command given");

    struct Shape {
        const char *command;
        size_t args;       // without --index
        size_t index_args; // with --index; 0: --index is not taken
        bool json, output, dir, force, skip, form;
        bool output_needed;
        const char *usage;
    };
    static constexpr Shape kShapes[] = {
        {"list", 1, 0, true, false, false, false, false, false, false, "list IMAGE [--json]"},
        {"check", 1, 0, true, false, false, false, false, false, false, "check IMAGE [--json]"},
        {"extract", 3, 1, false, true, false, false, false, false, false,
         "extract IMAGE MAINTYPE SUBTYPE [-o FILE] | extract IMAGE --index N [-o FILE]"},
        {"extract-all", 1, 0, false, false, true, true, true, false, false,
         "extract-all IMAGE -d DIR [--force | --skip-existing]"},
        {"unpack", 1, 0, false, false, true, true, false, false, false, "unpack IMAGE -d DIR [--force]"},
        {"pack", 1, 0, false, true, false, true, false, true, true,
         "pack DIR -o IMAGE [--plain | --enciphered] [--force]"},
        {"replace", 4, 2, false, true, false, true, false, false, true,
         "replace IMAGE MAINTYPE SUBTYPE FILE -o OUT [--force] | replace IMAGE --index N FILE -o OUT [--force]"},
        {"info", 0, 0, false, false, false, false, false, false, false, "info"},
    };
    for (const Shape &s : kShapes) {
        if (opt->command != s.command) continue;
        const std::string usage = std::string("usage: varnelo [--plugin PATH] [--trace] ") + s.usage;
        const bool by_index = opt->index.has_value();
        if (by_index && s.index_args == 0) return Usage(usage);
        if (opt->args.size() != (by_index ? s.index_args : s.args)) return Usage(usage);
        if ((opt->json && !s.json) || (opt->output && !s.output) || (opt->dir && !s.dir)) return Usage(usage);
        if ((opt->force && !s.force) || (opt->skip_existing && !s.skip)) return Usage(usage);
        if ((opt->plain || opt->enciphered) && !s.form) return Usage(usage);
        if (opt->force && opt->skip_existing) return Usage("--force and --skip-existing exclude each other");
        if (opt->plain && opt->enciphered) return Usage("--plain and --enciphered exclude each other");
        if (s.dir && opt->dir == nullptr) return Usage(usage);
        if (s.output_needed && opt->output == nullptr) return Usage(usage);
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
