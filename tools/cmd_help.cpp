// varnelo help: the overview, or one command's help.
#include <cstdio>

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

int PrintHelp(const std::string &command) {
    if (command.empty()) return PrintText(kHelpText);
    const Command *c = FindCommand(command);
    if (c == nullptr) return Usage("unknown command '" + command + "'");
    return PrintText(c->help);
}

// Prints the help of the command named by the one argument, the overview
// without one. Returns PrintHelp's code.
int RunHelp(const Options &opt) {
    return PrintHelp(opt.args.empty() ? std::string() : opt.args[0]);
}

} // namespace varnelo::tool
