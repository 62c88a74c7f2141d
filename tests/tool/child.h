// Runs the reference host's programs as child processes, as a user would,
// with standard output and standard error caught in files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace varnelo::testing {

struct ChildResult {
    int exit_code = -1; // -1 when the program could not be started or did not exit
    int signal = 0;     // POSIX: the signal that ended it; 0 when it exited
    std::string out;    // standard output, byte for byte
    std::string err;    // standard error
};

// How a child is run, besides its arguments.
struct ChildSetup {
    std::string stdout_path;      // standard output into this file (opened for writing, not truncated when it
                                  // is no regular file); empty: caught in the scratch folder
    std::string cwd;              // the folder it starts in; empty: this process's
    uint64_t file_size_limit = 0; // POSIX: its RLIMIT_FSIZE, in bytes; 0: this process's
    uint64_t memory_limit = 0;    // POSIX: its RLIMIT_AS, in bytes; 0: this process's
    int umask = -1;               // POSIX: its umask; -1: this process's
    std::vector<std::string> env; // "NAME=VALUE" settings over this process's environment (POSIX: an empty
                                  // LC_ALL or LANG counts as none; Windows: "NAME=" takes NAME out)
    std::string stdin_path;       // standard input from this file; empty: an empty one (/dev/null, NUL)
    bool stdin_pipe = false;      // standard input from a pipe instead, fed stdin_data and then closed
    std::string stdin_data;
};

// Runs `program` with `args` (argv[1] on), standard input empty, standard
// output and standard error caught in files inside `scratch` (an existing
// folder), and waits for it to end, however long it takes: no deadline of
// the runner's decides a test. A child that never ends is ended with the
// test program by ctest's TIMEOUT property (tests/CMakeLists.txt).
ChildResult RunChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                     const ChildSetup &setup);

// The same with standard output into `stdout_path` when that is not empty,
// started in `cwd` when that is not empty.
ChildResult RunChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                     const std::string &stdout_path = "", const std::string &cwd = "");

// A child that runs while the test goes on.
struct Child {
    int pid = -1;            // its process id
    void *process = nullptr; // Windows: its process handle
    void *thread = nullptr;  // Windows: its main thread's handle
    ChildSetup setup;
    std::string out_path, err_path;
    intptr_t stdin_writer = -1; // with stdin_pipe: the pipe's writing end (a descriptor, or a HANDLE on
                                // Windows), which WaitChild feeds and closes unless the test has closed it
                                // and set -1
};

// Starts `program` as RunChild does, without waiting. Returns true with
// `*child` set.
bool StartChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                const ChildSetup &setup, Child *child);

// Waits for a started child to end, with no time limit (as RunChild).
// Returns what it did.
ChildResult WaitChild(Child *child);

// True when the started child has ended; it is left for WaitChild to
// collect. For tests that wait for something the child makes, so that they
// stop waiting once it can no longer come.
bool ChildEnded(const Child &child);

// Ends the started child at once, nothing cleaned up: SIGKILL on POSIX,
// TerminateProcess (exit status 137) on Windows; it is left for WaitChild
// to collect. Returns true when it was ended so.
bool KillChild(const Child &child);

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
