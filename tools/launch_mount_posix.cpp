// varnelo mount on Linux: varnelo-mount, found beside this program, takes
// over the process.
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "launch_mount.h"

namespace varnelo::tool {

int RunMount(const Options &opt) {
    if (opt.command == "mount" && opt.args[0] == "-")
        return Usage("mount takes IMAGE as a file: standard input (-) cannot be mounted");
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return Fail(kFailure, "cannot find varnelo-mount: %s", std::strerror(errno));
    std::string program(self, static_cast<size_t>(n));
    program.erase(program.rfind('/') + 1);
    program += "varnelo-mount";
    std::vector<std::string> words = {"varnelo-mount"};
    if (opt.command == "umount") {
        words.insert(words.end(), {"--unmount", "--", opt.args[0]});
    } else {
        if (opt.foreground) words.push_back("-f");
        if (opt.output != nullptr) words.insert(words.end(), {"-o", opt.output});
        words.insert(words.end(), {"--", opt.args[0], opt.args[1]});
    }
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    const int error = errno;
    if (error == ENOENT)
        return Fail(kUsage, "%s is not available: varnelo-mount, which mounts with FUSE 3, is not installed beside "
                            "varnelo ('%s')", opt.command.c_str(), program.c_str());
    return Fail(kFailure, "cannot run '%s': %s", program.c_str(), std::strerror(error));
}

} // namespace varnelo::tool
