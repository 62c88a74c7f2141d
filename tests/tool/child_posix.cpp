#include "tool/child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <fstream>
#include <iterator>

#include "support/loader.h"

extern char **environ;

namespace varnelo::testing {
namespace {

std::string Slurp(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace

ChildResult RunChild(const std::string &program, const std::vector<std::string> &args, const std::string &scratch,
                     const std::string &stdout_path, const std::string &cwd) {
    ChildResult result;
    const std::string out_path = stdout_path.empty() ? scratch + "/child.out" : stdout_path;
    const std::string err_path = scratch + "/child.err";
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                     stdout_path.empty() ? O_WRONLY | O_CREAT | O_TRUNC : O_WRONLY, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return result;
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
    if (stdout_path.empty()) result.out = Slurp(out_path);
    result.err = Slurp(err_path);
    return result;
}

std::string SiblingProgram(const std::string &name) {
    char self[PATH_MAX] = {};
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string(".");
    dir.erase(dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
    return dir + "/" + name;
}

std::string PluginPathForChild() { return BuiltPluginPath(); }

std::string SystemSha256(const std::string &path, const std::string &scratch) {
    const ChildResult r = RunChild("/usr/bin/sha256sum", {"-b", path}, scratch);
    if (r.exit_code != 0 || r.out.size() < 64) return "";
    return r.out.substr(0, 64);
}

} // namespace varnelo::testing
