// POSIX backend of the writer's file access (writer_file.h).
#include "platform/writer_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/platform.h"

namespace varnelo::platform {
namespace {

// Writes all `length` bytes, going on after an interrupt or a short write.
bool WriteAll(int fd, const uint8_t *data, size_t length, int32_t *syserror) {
    while (length > 0) {
        const size_t piece = length > 0x40000000u ? 0x40000000u : length;
        const ssize_t n = ::write(fd, data, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            *syserror = errno;
            return false;
        }
        if (n == 0) {
            *syserror = EIO;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// renameat2(RENAME_NOREPLACE) through the system call, so that no C library
// newer than the floor is needed. Returns 0, or -1 with errno.
int RenameNoReplace(const char *from, const char *to) {
#if defined(SYS_renameat2)
    return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 1u /* RENAME_NOREPLACE */));
#else
    errno = EINVAL;
    return -1;
#endif
}

} // namespace

bool LookAtTarget(const char *path, TargetKind *kind, int32_t *syserror) {
    struct stat st;
    if (::lstat(path, &st) != 0) {
        if (errno == ENOENT) {
            *kind = TargetKind::kAbsent;
            return true;
        }
        *syserror = errno;
        return false;
    }
    *kind = S_ISREG(st.st_mode) ? TargetKind::kRegular : S_ISLNK(st.st_mode) ? TargetKind::kLink : TargetKind::kOther;
    return true;
}

bool OpenSourceFile(const char *path, WriterFile *file, uint64_t *size, bool *not_regular, int32_t *syserror) {
    *file = kNoWriterFile;
    *not_regular = false;
    int fd;
    do {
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
        if (at > static_cast<uint64_t>(INT64_MAX)) {
            *syserror = EOVERFLOW;
            return false;
        }
#if defined(SEEK_DATA)
        if (length - *got >= 65536) {
            uint64_t hole = 0;
            const off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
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
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return true;
}

void CloseSourceFile(WriterFile file) {
    if (file != kNoWriterFile) ::close(static_cast<int>(file));
}

// The name is ".BASE.PID-NNNN.tmp" in the target's folder, made with O_EXCL
// and O_NOFOLLOW; a taken name is tried again with another number.
bool CreateTemp(const char *target, bool carry, TempOutput *out, int32_t *syserror, TempAnnounce announce,
                void *context) {
    *out = TempOutput{};
    const size_t length = std::strlen(target);
    const char *slash = std::strrchr(target, '/');
    const size_t folder = slash ? static_cast<size_t>(slash - target) + 1 : 0;
    const size_t room = length + 48;
    char *temp = static_cast<char *>(MemAlloc(room));
    if (temp == nullptr) {
        *syserror = ENOMEM;
        return false;
    }
    if (carry) {
        struct stat st;
        if (::lstat(target, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid()) {
            out->carry_mode = true;
            out->mode = static_cast<uint32_t>(st.st_mode) & 0777u;
        }
    }
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long number = static_cast<unsigned long>(now.tv_nsec) ^ static_cast<unsigned long>(now.tv_sec << 20);
    for (int attempt = 0; attempt < 100; ++attempt) {
        number = number * 6364136223846793005ul + 1442695040888963407ul;
        std::snprintf(temp, room, "%.*s.%s.%ld-%04lx.tmp", static_cast<int>(folder), target, target + folder,
                      static_cast<long>(::getpid()), (number >> 48) & 0xFFFFu);
        if (announce != nullptr) announce(context, temp);
        const int fd = ::open(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        const int error = errno;
        if (fd < 0 && announce != nullptr) announce(context, nullptr);
        errno = error;
        if (fd >= 0) {
            out->file = fd;
            out->temp = temp;
            out->temproom = room;
            return true;
        }
        if (errno != EEXIST && errno != EINTR) break;
    }
    *syserror = errno;
    MemFree(temp, room);
    return false;
}

bool WriteTemp(TempOutput *out, const void *data, size_t length, int32_t *syserror) {
    const int fd = static_cast<int>(out->file);
    if (data == nullptr) {
        if (::lseek(fd, static_cast<off_t>(length), SEEK_CUR) < 0) {
            *syserror = errno;
            return false;
        }
    } else if (!WriteAll(fd, static_cast<const uint8_t *>(data), length, syserror)) {
        return false;
    }
    out->written += length;
    return true;
}

bool FinishTemp(TempOutput *out, int32_t *syserror) {
    const int fd = static_cast<int>(out->file);
    bool ok = ::ftruncate(fd, static_cast<off_t>(out->written)) == 0;
    if (!ok) *syserror = errno;
    if (ok && out->carry_mode && ::fchmod(fd, static_cast<mode_t>(out->mode)) != 0) {
        *syserror = errno;
        ok = false;
    }
    if (::close(fd) != 0 && ok) {
        *syserror = errno;
        ok = false;
    }
    out->file = kNoWriterFile;
    return ok;
}

// Without replacing: renameat2(RENAME_NOREPLACE); where the file system
// refuses that (EINVAL, ENOSYS), link() and then unlink() of the temporary
// name.
bool PublishTemp(const TempOutput &out, const char *target, bool replace, bool *exists, int32_t *syserror) {
    *exists = false;
    if (replace) {
        if (::rename(out.temp, target) == 0) return true;
        *syserror = errno;
        return false;
    }
    if (RenameNoReplace(out.temp, target) == 0) return true;
    if (errno != EINVAL && errno != ENOSYS) {
        *exists = errno == EEXIST;
        *syserror = errno;
        return false;
    }
    if (::link(out.temp, target) != 0) {
        *exists = errno == EEXIST;
        *syserror = errno;
        return false;
    }
    ::unlink(out.temp);
    return true;
}

void RemoveTemp(TempOutput *out) {
    if (out->file != kNoWriterFile) ::close(static_cast<int>(out->file));
    out->file = kNoWriterFile;
    if (out->temp != nullptr) {
        ::unlink(out->temp);
        ForgetTemp(out);
    }
}

void ForgetTemp(TempOutput *out) {
    if (out->temp != nullptr) MemFree(out->temp, out->temproom);
    out->temp = nullptr;
    out->temproom = 0;
}


} // namespace varnelo::platform
