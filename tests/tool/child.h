// Runs the reference host's programs as child processes, as a user would,
// with standard output and standard error caught in files.
#pragma once

#include <string>
#include <vector>

namespace varnelo::testing {

struct ChildResult {
    int exit_code = -1; // -1 when the program could not be started or did not exit
    std::string out;    // standard output, byte for byte
    std::string err;    // standard error
};

// Runs `program` with `args` (argv[1] on), standard input empty, standard
// output and standard error caught in files inside `scratch` (an existing
// folder); or standard output into `stdout_path` when that is not empty (a
// file that is opened for writing, not truncated when it is no regular
// file). The child starts in the folder `cwd` when that is not empty.
ChildResult RunChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                     const std::string &stdout_path = "", const std::string &cwd = "");

// The path of a program built next to this test program ("varnelo" gives
// .../varnelo or ...\varnelo.exe).
std::string SiblingProgram(const std::string &name);

// The built plug-in's full path, as a child process is given it.
std::string PluginPathForChild();

// The SHA-256 of the file at `path` as 64 lower-case hex digits, from the
// system's own tool apart from the reference host: sha256sum (run in
// `scratch`) on POSIX, one BCrypt call over the whole file on Windows.
// "" when it cannot be had.
std::string SystemSha256(const std::string &path, const std::string &scratch);

} // namespace varnelo::testing
