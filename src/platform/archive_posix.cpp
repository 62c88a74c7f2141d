// POSIX backend of the archive library's file access (archive_file.h).
#include "platform/archive_file.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

namespace varnelo::platform {

// Opens without blocking and without taking a controlling terminal, so that
// a FIFO with no writer or a device cannot hold the call; keeps the file only
// when fstat() says it is a regular one, then makes it blocking again.
ArchiveOpen OpenArchiveFile(const char *path, ArchiveFile *file, uint64_t *size, int32_t *syserror) {
    *file = kNoArchiveFile;
    *size = 0;
    *syserror = 0;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *syserror = errno;
        return ArchiveOpen::kCannotOpen;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *syserror = errno;
        ::close(fd);
        return ArchiveOpen::kCannotOpen;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return ArchiveOpen::kNotRegular;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
        *syserror = errno;
        ::close(fd);
        return ArchiveOpen::kCannotOpen;
    }
    *file = fd;
    *size = static_cast<uint64_t>(st.st_size);
    return ArchiveOpen::kOk;
}

// One preadv() over all the segments. An interrupted call is made again, and
// so is one that delivered less than asked without reaching the end of the
// file (a signal, or Linux's cap of 0x7FFFF000 bytes per call), for what is
// still missing. A position that off_t cannot hold is refused with EOVERFLOW.
bool ReadArchiveFile(ArchiveFile file, uint64_t position, const ArchiveSegment *segments, int count,
                     uint64_t *delivered, int32_t *syserror) {
    *delivered = 0;
    *syserror = 0;
    struct iovec iov[kMaxArchiveSegments];
    int n = 0;
    uint64_t total = 0;
    for (int i = 0; i < count && i < kMaxArchiveSegments; ++i) {
        if (segments[i].length == 0) continue;
        iov[n].iov_base = segments[i].data;
        iov[n].iov_len = segments[i].length;
        total += segments[i].length;
        ++n;
    }
    if (total == 0) return true;
    if (position > static_cast<uint64_t>(INT64_MAX) - total) {
        *syserror = EOVERFLOW;
        return false;
    }

    int first = 0; // the first segment not yet filled
    uint64_t got = 0;
    while (got < total) {
        const ssize_t r = ::preadv(static_cast<int>(file), iov + first, n - first,
                                   static_cast<off_t>(position + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            *syserror = errno;
            *delivered = got;
            return false;
        }
        if (r == 0) break; // the end of the file
        got += static_cast<uint64_t>(r);
        // Step over what arrived: whole segments, then into the next one.
        size_t left = static_cast<size_t>(r);
        while (first < n && left >= iov[first].iov_len) {
            left -= iov[first].iov_len;
            ++first;
        }
        if (first < n) {
            iov[first].iov_base = static_cast<char *>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    *delivered = got;
    return true;
}

void CloseArchiveFile(ArchiveFile file) {
    if (file != kNoArchiveFile) ::close(static_cast<int>(file)); // never retried: the descriptor is gone either way
}

// The C library's sentence for `syserror`.
void SystemMessage(int32_t syserror, char *buffer, size_t size) {
    if (size == 0) return;
    std::snprintf(buffer, size, "%s", std::strerror(syserror));
}

} // namespace varnelo::platform
