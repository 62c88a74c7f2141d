// Whether a file can be opened for reading, the one call of the tool's os
// layer (os.h) that the catalogue needs: compiled into varnelo and into
// varnelo-mount, which links no reader and so not the tool's whole os layer,
// so that a mount tells a file that it cannot open as `varnelo list` does.
// And the files as the corpus index walks and reads them.
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "os.h"

namespace varnelo::tool::os {
namespace {

// What a file that is not a regular one is, for messages.
const char *KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Sets `*why` to "'PATH' is not a regular file (KIND)". Returns false.
bool NotRegular(const char *path, mode_t mode, std::string *why, bool *not_regular) {
    *why = std::string("'") + path + "' is not a regular file (" + KindOf(mode) + ")";
    if (not_regular != nullptr) *not_regular = true;
    return false;
}

} // namespace

bool CanOpenForReading(const char *path, std::string *why, bool *not_regular) {
    if (not_regular != nullptr) *not_regular = false;
    // What is there is told before anything is opened, so that a device is
    // never opened at all; the open itself cannot block either, should the
    // file be swapped for a FIFO meanwhile.
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode, why, not_regular);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    const bool told = fstat(fd, &st) == 0;
    const int error = errno;
    close(fd);
    if (!told) {
        *why = std::strerror(error);
        return false;
    }
    if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode, why, not_regular);
    return true;
}

namespace {

// The facts of `st`.
FileFacts FactsOf(const struct stat &st) {
    FileFacts facts;
    if (S_ISREG(st.st_mode)) facts.kind = FileFacts::Kind::kRegular;
    else if (S_ISDIR(st.st_mode)) facts.kind = FileFacts::Kind::kFolder;
    else if (S_ISLNK(st.st_mode)) facts.kind = FileFacts::Kind::kLink;
    facts.size = st.st_size > 0 ? static_cast<uint64_t>(st.st_size) : 0;
    facts.mtime_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    facts.device = static_cast<uint64_t>(st.st_dev);
    facts.inode = static_cast<uint64_t>(st.st_ino);
    return facts;
}

// The working folder; "" with errno set when it cannot be had.
std::string WorkingFolder() {
    std::vector<char> buffer(4096);
    for (;;) {
        if (getcwd(buffer.data(), buffer.size()) != nullptr) return buffer.data();
        if (errno != ERANGE || buffer.size() > (1u << 20)) return "";
        buffer.resize(buffer.size() * 2);
    }
}

} // namespace

bool LookAt(const std::string &path, bool follow, FileFacts *facts, std::string *why, bool *missing) {
    struct stat st {};
    const int result = follow ? stat(path.c_str(), &st) : lstat(path.c_str(), &st);
    if (missing != nullptr) *missing = result != 0 && (errno == ENOENT || errno == ENOTDIR);
    if (result != 0) {
        *why = std::strerror(errno);
        return false;
    }
    *facts = FactsOf(st);
    return true;
}

bool ListFolder(const std::string &path, std::vector<std::string> *names, std::string *why) {
    names->clear();
    const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (dir == nullptr) {
        *why = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    for (;;) {
        errno = 0;
        const struct dirent *entry = readdir(dir);
        if (entry == nullptr) break;
        const char *name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        names->emplace_back(name);
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) {
        *why = std::strerror(error);
        return false;
    }
    return true;
}

bool AbsolutePath(const std::string &path, std::string *absolute, std::string *why) {
    std::string full = path;
    if (path.empty() || path[0] != '/') {
        const std::string cwd = WorkingFolder();
        if (cwd.empty()) {
            *why = std::strerror(errno);
            return false;
        }
        full = cwd;
        if (full.back() != '/') full += '/';
        full += path;
    }
    // Two slashes at the start stay two (POSIX leaves their meaning to the
    // system); one, or three and more, become one.
    const size_t roots = full.compare(0, 2, "//") == 0 && full.compare(0, 3, "///") != 0 ? 2 : 1;
    std::vector<std::string> parts;
    for (size_t at = 0; at <= full.size();) {
        size_t end = full.find('/', at);
        if (end == std::string::npos) end = full.size();
        const std::string part = full.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    absolute->assign(roots, '/');
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) *absolute += '/';
        *absolute += parts[i];
    }
    return true;
}

std::string JoinPath(const std::string &folder, const std::string &name) {
    std::string joined = folder;
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    return joined;
}

bool ReadWholeFile(const std::string &path, uint8_t *buffer, size_t size,
                   const std::function<bool(const uint8_t *data, size_t n)> &piece, std::string *why) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = std::strerror(errno);
        return false;
    }
    struct stat st {};
    const bool told = fstat(fd, &st) == 0;
    if (!told || !S_ISREG(st.st_mode)) {
        *why = told ? "it is not a regular file" : std::strerror(errno);
        close(fd);
        return false;
    }
    posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    bool done = false;
    for (;;) {
        const ssize_t n = read(fd, buffer, size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            *why = std::strerror(errno);
            break;
        }
        if (n == 0) {
            done = true;
            break;
        }
        if (!piece(buffer, static_cast<size_t>(n))) {
            why->clear();
            break;
        }
    }
    close(fd);
    return done;
}

} // namespace varnelo::tool::os
