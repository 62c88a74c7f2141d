/*
 * Starts a program with fork and execve, its output going into files, then reaps it and reads
 * those files back. StartChild records the process id, the file paths and any pipe end in the
 * Child, and WaitChild works from that record alone. In between, a test can poll or kill the child
 * by its process id, which WaitChild resets to -1 once it has collected the status.
 */
#include "tool/child.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "support/loader.h"

extern char **environ;

namespace varnelo::testing {
namespace {

// A file that cannot be opened reads as an empty string.
std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// In the forked child: makes `fd` the descriptor `target`, or ends the child.
void Place(int fd, int target) {
    if (fd < 0 || dup2(fd, target) < 0) _exit(127);
    close(fd);
}

} // namespace

// Returns false only when the pipe or the fork fails. A later failure, such as a missing program
// or folder, happens in the child and shows up as exit code 127 from WaitChild.
bool StartChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                const ChildSetup &setup, Child *child) {
    child->setup = setup;
    // The names are fixed, so children running at the same time need scratch folders of their own.
    child->out_path = setup.stdout_path.empty() ? scratch + "/child.out" : setup.stdout_path;
    child->err_path = scratch + "/child.err";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const int out_flags = setup.stdout_path.empty() ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY;
    // The environment: this process's, with the setup's settings over it.
    std::vector<std::string> env_text;
    for (char **e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        // Compares up to and including the '=': the setting "LANG=C" replaces "LANG=en" but leaves
        // "LANGUAGE=en" alone.
        for (const std::string &set : setup.env)
            replaced = replaced || entry.compare(0, set.find('=') + 1, set, 0, set.find('=') + 1) == 0;
        if (!replaced) env_text.push_back(entry);
    }
    for (const std::string &set : setup.env) env_text.push_back(set);
    std::vector<char *> envp;
    // Pointers are taken only once env_text is complete, since a growing vector may move its
    // strings.
    for (std::string &e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    int feed[2] = {-1, -1};
    // Close-on-exec keeps the writing end out of the started program, which would otherwise never
    // see the end of its own input.
    if (setup.stdin_pipe && pipe2(feed, O_CLOEXEC) != 0) return false;
    const char *in = setup.stdin_path.empty() ? "/dev/null" : setup.stdin_path.c_str();
    // Everything the child needs is made before the fork: after it, only
    // calls that are safe in a copy of a threaded process.
    const char *out = child->out_path.c_str(), *err = child->err_path.c_str();
    const char *cwd = setup.cwd.empty() ? nullptr : setup.cwd.c_str();
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        if (feed[0] >= 0) {
            // The copy dup2 makes is not close-on-exec, so descriptor 0 outlives execve.
            if (dup2(feed[0], 0) < 0) _exit(127);
        } else {
            Place(open(in, O_RDONLY), 0);
        }
        Place(open(out, out_flags, 0644), 1);
        Place(open(err, O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
        // Comes after the opens, so relative redirect paths are resolved against this process's
        // folder, while a relative program path is resolved against the new one.
        if (cwd != nullptr && chdir(cwd) != 0) _exit(127);
        if (setup.file_size_limit > 0) {
            const struct rlimit limit = {setup.file_size_limit, setup.file_size_limit};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
        }
        if (setup.memory_limit > 0) {
            const struct rlimit limit = {setup.memory_limit, setup.memory_limit};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
        }
        // Set after the output files are created, so their modes still follow this process's
        // umask.
        if (setup.umask >= 0) umask(static_cast<mode_t>(setup.umask));
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    child->pid = pid;
    if (feed[0] >= 0) {
        // With this copy open, a write after the child's end would not fail with EPIPE.
        close(feed[0]);
        child->stdin_writer = feed[1];
    }
    return true;
}

ChildResult WaitChild(Child *child) {
    ChildResult result;
    // The feed runs beside the wait: a child that ends without reading all
    // of it makes the write fail (EPIPE; SIGPIPE is ignored here), never
    // hang.
    std::thread feeder;
    if (child->stdin_writer >= 0) {
        signal(SIGPIPE, SIG_IGN);
        const int fd = static_cast<int>(child->stdin_writer);
        // The feeder thread owns the descriptor from here on and closes it, which gives the child
        // its end of input.
        child->stdin_writer = -1;
        feeder = std::thread([fd, data = child->setup.stdin_data] {
            for (size_t done = 0; done < data.size();) {
                const ssize_t n = write(fd, data.data() + done, data.size() - done);
                if (n <= 0 && errno != EINTR) break;
                if (n > 0) done += static_cast<size_t>(n);
            }
            close(fd);
        });
    }
    int status = 0;
    pid_t done = 0;
    while ((done = waitpid(child->pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (done != child->pid) {
        ADD_FAILURE() << "cannot wait for child " << child->pid << ": " << std::strerror(errno);
    } else if (WIFEXITED(status)) {
        result.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    child->pid = -1;
    if (feeder.joinable()) feeder.join();
    // Output sent to the caller's own stdout_path is not read back, so `out` stays empty.
    if (child->setup.stdout_path.empty()) result.out = Slurp(child->out_path);
    result.err = Slurp(child->err_path);
    return result;
}

bool KillChild(const Child &child) { return kill(child.pid, SIGKILL) == 0; }

bool ChildEnded(const Child &child) {
    siginfo_t info = {};
    // WNOWAIT leaves the status for WaitChild. With WNOHANG a running child leaves si_pid at 0,
    // hence the zeroed info; an error counts as ended, so a polling test stops.
    if (waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
    return info.si_pid == child.pid;
}

std::string SiblingProgram(const std::string &name) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
    // Cuts the program's own name off: "/b/tests/run" becomes "/b/tests".
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    return dir + "/" + name;
}

std::string PluginPathForChild() { return BuiltPluginPath(); }

std::string SystemSha256(const std::string &path, const std::string &scratch) {
    const ChildResult r = RunChild("/usr/bin/sha256sum", {"-b", path}, scratch);
    // The tool prints the digest first and the file name after it, so the first 64 characters are
    // the digest.
    if (r.exit_code != 0 || r.out.size() < 64) return "";
    return r.out.substr(0, 64);
}

} // namespace varnelo::testing
