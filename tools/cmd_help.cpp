// varnelo help: the overview, or one command's help.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "cli.h"

namespace varnelo::tool {
namespace {

// Writes `text` to standard output. Returns kOk once it was written whole;
// otherwise kCannotWrite, with a message.
int PrintText(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    return FinishStdout(kOk);
}

} // namespace

const Command *FindCommand(std::string_view name) {
    for (const Command &c : kCommands)
        if (name == c.name) return &c;
    return nullptr;
}

const char *NearestCommand(std::string_view typed) {
    const char *best = nullptr;
    size_t best_distance = SIZE_MAX;
    for (const Command &c : kCommands) {
        const std::string_view name = c.name;
        // Optimal string alignment distance, three rows.
        std::vector<size_t> before(name.size() + 1), row(name.size() + 1), next(name.size() + 1);
        for (size_t j = 0; j <= name.size(); ++j) row[j] = j;
        for (size_t i = 1; i <= typed.size(); ++i) {
            next[0] = i;
            for (size_t j = 1; j <= name.size(); ++j) {
                const size_t cost = typed[i - 1] == name[j - 1] ? 0 : 1;
                next[j] = std::min({row[j] + 1, next[j - 1] + 1, row[j - 1] + cost});
                if (i > 1 && j > 1 && typed[i - 1] == name[j - 2] && typed[i - 2] == name[j - 1])
                    next[j] = std::min(next[j], before[j - 2] + 1);
            }
            before.swap(row);
            row.swap(next);
        }
        if (row[name.size()] < best_distance) {
            best_distance = row[name.size()];
            best = c.name;
        }
    }
    // Near enough: at most two edits, and fewer than half of what was typed
    // plus one (so that a short word is not taken for any command).
    if (best == nullptr || best_distance == 0 || best_distance > 2 || best_distance > typed.size() / 2 + 1)
        return nullptr;
    return best;
}

std::string UnknownCommand(const std::string &typed) {
    std::string message = "unknown command '" + typed + "'";
    if (const char *near = NearestCommand(typed); near != nullptr) message += std::string("; did you mean '") + near + "'?";
    return message;
}

int PrintHelp(const std::string &command) {
    if (command.empty()) return PrintText(kHelpText);
    const Command *c = FindCommand(command);
    if (c == nullptr) {
        SetUsageCommand(nullptr); // no command's help to point to
        return Usage(UnknownCommand(command));
    }
    return PrintText(c->help);
}

// Prints the help of the command named by the one argument, the overview
// without one. Returns PrintHelp's code.
int RunHelp(const Options &opt) {
    return PrintHelp(opt.args.empty() ? std::string() : opt.args[0]);
}

} // namespace varnelo::tool
