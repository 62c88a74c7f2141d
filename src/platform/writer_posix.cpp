// POSIX backend of the writer's file access (writer_file.h).
#include "platform/writer_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

namespace varnelo::platform {

// The type and size come from the open descriptor, not from the path, so they describe the very
// file that later reads use, even if the path is renamed meanwhile. When `*not_regular` is set,
// `*syserror` is left untouched, so callers test the flag first.
bool OpenSourceFile(const char *path, WriterFile *file, uint64_t *size, bool *not_regular, int32_t *syserror) {
    *file = kNoWriterFile;
    *not_regular = false;
    int fd;
    do {
        // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the S_ISREG test below
        // then turns it away.
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        *syserror = errno;
        return false;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        *syserror = errno;
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        *not_regular = true;
        ::close(fd);
        return false;
    }
    *file = fd;
    *size = static_cast<uint64_t>(st.st_size);
    return true;
}

// Holes of a sparse file are not read but filled with zeros: reading them
// costs as much as reading data on some file systems.
bool ReadSourceFile(WriterFile file, uint64_t position, void *buffer, size_t length, size_t *got,
                    int32_t *syserror) {
    *got = 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    const int fd = static_cast<int>(file);
    while (*got < length) {
        const uint64_t at = position + *got;
        // off_t is signed: a larger position would turn negative in the casts below.
        if (at > static_cast<uint64_t>(INT64_MAX)) {
            *syserror = EOVERFLOW;
            return false;
        }
#if defined(SEEK_DATA)
        // The probe costs a system call, so it is made only while at least 64 KiB are still
        // wanted. It moves the descriptor's own offset, which pread neither uses nor changes.
        if (length - *got >= 65536) {
            uint64_t hole = 0;
            const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
            // When `at` lies in data, or lseek fails with another error, `hole` stays 0 and pread
            // does the work.
            if (data > static_cast<off_t>(at)) {
                hole = static_cast<uint64_t>(data) - at;
            } else if (data < 0 && errno == ENXIO) { // no data from here on: a hole to the end, or the end
                struct stat st;
                if (::fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) > at)
                    hole = static_cast<uint64_t>(st.st_size) - at;
                else
                    break;
            }
            if (hole > 0) {
                // With 256 KiB wanted and data starting 1 MiB further on, n is 256 KiB; with data
                // 4 KiB on, n is 4 KiB and the loop probes again from there.
                const size_t n = hole < length - *got ? static_cast<size_t>(hole) : length - *got;
                std::memset(out + *got, 0, n);
                *got += n;
                continue;
            }
        }
#endif
        const ssize_t n = ::pread(fd, out + *got, length - *got, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            *syserror = errno;
            return false;
        }
        // End of the file: the result is true and `*got` stays short.
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

void CloseSourceFile(WriterFile file) {
    if (file != kNoWriterFile) ::close(static_cast<int>(file));
}


} // namespace varnelo::platform
