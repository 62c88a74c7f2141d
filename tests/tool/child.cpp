// Running a child to its end, the same on every system (child.h); starting
// and waiting are in child_posix.cpp and child_windows.cpp.
#include "tool/child.h"

namespace varnelo::testing {

ChildResult RunChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                     const ChildSetup &setup) {
    Child child;
    if (!StartChild(program, args, scratch, setup, &child)) return {};
    return WaitChild(&child);
}

ChildResult RunChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                     const std::string &stdout_path, const std::string &cwd) {
    ChildSetup setup;
    setup.stdout_path = stdout_path;
    setup.cwd = cwd;
    return RunChild(program, args, scratch, setup);
}

} // namespace varnelo::testing
