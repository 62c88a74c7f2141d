// Whether a file can be opened for reading, the one call of the tool's os
// layer (os.h) that the catalogue needs: compiled into varnelo and into
// varnelo-mount, which links no reader and so not the tool's whole os layer,
// so that a mount tells a file that it cannot open as `varnelo list` does.
#include <cerrno>
#include <cstring>
#include <string>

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

} // namespace varnelo::tool::os
