// varnelo: the reference host. Lists what an image container holds, tests
// it and gets its items out, through the reader linked into this program or
// through a plug-in loaded from a file, exactly as any host would.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <vector>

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
std::string Shown(const OptionRow &o) {
    return o.short_name != nullptr ? std::string(o.short_name) + "/" + o.name : std::string(o.name);
}

// How "... exclude each other" names an option: its short form when it has
// one.
const char *ShortShown(const OptionRow &o) { return o.short_name != nullptr ? o.short_name : o.name; }

// The row of option `bit`.
const OptionRow &RowOf(uint32_t bit) {
    for (const OptionRow &o : kOptions)
        if (o.bit == bit) return o;
    std::abort(); // TablesHoldTogether: every excluded or implied bit has a row
}

// The alternative of `c`'s synopsis that a command line with (or without)
// --index takes: the first that names --index, or the first that does not.
std::string_view Alternative(const Command &c, bool by_index) {
    std::string_view rest = c.synopsis, first;
    for (bool at_first = true; !rest.empty(); at_first = false) {
        const size_t bar = rest.find(" | ");
        const std::string_view one = rest.substr(0, bar);
        rest = bar == std::string_view::npos ? std::string_view() : rest.substr(bar + 3);
        if (at_first) first = one;
        if ((one.find("--index") != std::string_view::npos) == by_index) return one;
    }
    return first;
}

// The row of the option spelt `word` ("--long" or "-s"), or null.
const OptionRow *SpeltAs(std::string_view word) {
    for (const OptionRow &o : kOptions)
        if (word == o.name || (o.short_name != nullptr && word == o.short_name)) return &o;
    return nullptr;
}

// The words of a synopsis alternative after the command's name, with what
// stands in brackets left out.
std::vector<std::string> Words(std::string_view alternative) {
    std::vector<std::string> words;
    int depth = 0;
    bool name = true;
    size_t at = 0;
    while (at < alternative.size()) {
        const size_t end = std::min(alternative.find(' ', at), alternative.size());
        std::string word(alternative.substr(at, end - at));
        at = end + 1;
        const int opens = static_cast<int>(std::count(word.begin(), word.end(), '['));
        const int closes = static_cast<int>(std::count(word.begin(), word.end(), ']'));
        const bool outside = depth == 0 && opens == 0;
        depth += opens - closes;
        if (name) {
            name = false;
            continue;
        }
        if (!outside) continue;
        std::erase_if(word, [](char ch) { return ch == '(' || ch == ')'; });
        if (word.size() > 3 && word.ends_with("...")) word.resize(word.size() - 3);
        if (!word.empty()) words.push_back(word);
    }
    return words;
}

// The arguments that an alternative of a synopsis names, in order: its
// words that neither are options nor follow one as its value.
std::vector<std::string> ArgumentNames(std::string_view alternative) {
    std::vector<std::string> names;
    const std::vector<std::string> words = Words(alternative);
    for (size_t i = 0; i < words.size(); ++i) {
        if (words[i][0] == '-') {
            const OptionRow *o = SpeltAs(words[i]);
            if (o != nullptr && o->TakesValue()) ++i;
            continue;
        }
        names.push_back(words[i]);
    }
    return names;
}

// An option that a command needs, as its synopsis shows it ("-d DIR"), or
// as "--long VALUE" when the synopsis does not show it.
std::string NeededText(std::string_view alternative, const OptionRow &o) {
    const std::vector<std::string> words = Words(alternative);
    for (size_t i = 0; i < words.size(); ++i)
        if (SpeltAs(words[i]) == &o) return o.TakesValue() && i + 1 < words.size() ? words[i] + " " + words[i + 1] : words[i];
    return o.TakesValue() ? std::string(o.name) + " VALUE" : std::string(o.name);
}

// The usage error for `given` arguments when the alternative takes `want`
// and `more` after them: what is missing, by the synopsis's names, or
// which are too many.
std::string ArgumentError(const Command &c, std::string_view alternative, const std::vector<std::string> &given,
                          size_t want, size_t more) {
    std::string message;
    if (given.size() < want) {
        const std::vector<std::string> names = ArgumentNames(alternative);
        message = std::string(c.name) + " needs";
        if (names.size() >= want) {
            for (size_t i = given.size(); i < want; ++i) {
                message += ' ';
                message += names[i];
            }
        } else {
            message += ' ';
            message += std::to_string(want);
            message += want == 1 ? " argument" : " arguments";
        }
        return message;
    }
    // Appended piece by piece: GCC 12 misreads a sum of strings here in
    // Release builds (-Wrestrict).
    const size_t extra = given.size() - want - more;
    message = extra == 1 ? "extra argument" : "extra arguments";
    message += " for ";
    message += c.name;
    message += ':';
    for (size_t i = given.size() - extra; i < given.size(); ++i) {
        message += i == given.size() - extra ? " '" : ", '";
        message += given[i];
        message += '\'';
    }
    return message;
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
    std::string spelt[std::size(kOptions)]; // as it was given first, without its value
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (!options_done && os::AsksForHelp(arg.c_str())) return PrintHelp(opt->command);
        if (options_done || arg.size() < 2 || arg[0] != '-') {
            if (opt->command.empty()) {
                opt->command = arg;
                if (const Command *c = FindCommand(arg); c != nullptr) SetUsageCommand(c->name);
            } else {
                opt->args.push_back(arg);
            }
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
            const OptionRow &o = kOptions[r];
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
        const OptionRow &o = kOptions[row];
        if (seen[row]) {
            std::string message = Shown(o) + " is given twice";
            if (value != nullptr) message += " ('" + first[row] + "' and '" + value + "')";
            return Usage(message);
        }
        seen[row] = true;
        spelt[row] = arg.substr(0, arg.find('='));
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
            opt->*RowOf(o.implies).flag = true;
        }
    }
    if (opt->command.empty()) return Usage("no command given");
    const Command *c = FindCommand(opt->command);
    if (c == nullptr) return Usage(UnknownCommand(opt->command));

    // What is given that the command does not take: first the general
    // options and their exclusions, then its own; then the arguments; last
    // what it needs. help takes anything.
    const bool checked = c->options != kAnyOption;
    const bool by_index = checked && (given & kIndex) != 0;
    if (checked) {
        for (const bool general : {true, false}) {
            for (size_t r = 0; r < std::size(kOptions); ++r) {
                const OptionRow &o = kOptions[r];
                if (o.general != general || (given & o.bit) == 0 || (c->options & o.bit) != 0) continue;
                // An implied option that was not given is named by the one that implies it.
                size_t named = r;
                for (size_t k = 0; !seen[named] && k < std::size(kOptions); ++k)
                    if (seen[k] && kOptions[k].implies == o.bit) named = k;
                return Usage((seen[named] ? spelt[named] : std::string(o.name)) + " does not apply to " + c->name);
            }
            for (const OptionRow &o : kOptions)
                if (o.general == general && o.excludes != 0 && (given & o.bit) != 0 && (given & o.excludes) != 0)
                    return Usage(std::string(ShortShown(RowOf(o.excludes))) + " and " + ShortShown(o) +
                                 " exclude each other");
        }
    }
    const std::string_view alternative = Alternative(*c, by_index);
    const size_t want = by_index ? c->arguments.by_index : c->arguments.count;
    const size_t more = by_index ? 0 : c->arguments.more;
    if (opt->args.size() < want || opt->args.size() - want > more)
        return Usage(ArgumentError(*c, alternative, opt->args, want, more));
    if (checked) {
        for (const OptionRow &o : kOptions)
            if ((c->needs & o.bit) != 0 && (given & o.bit) == 0)
                return Usage(std::string(c->name) + " needs " + NeededText(alternative, o));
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
    os::SayInterrupted("varnelo");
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
