// POSIX backend of the reads beneath a folder (varnelo_folder_* in
// varnelo_archive.h): names resolved relative to the folder's descriptor,
// with openat2(RESOLVE_BENEATH) where the kernel has it, else one part at a
// time with O_NOFOLLOW; links followed only from their owner.
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

struct VarneloFolder {
    int fd;
    uid_t owner;
};

struct VarneloFolderFile {
    int fd;
};

namespace {

int g_walk_only = 0;

constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

// Copies `text` (of `length` bytes) into `out` of `room` bytes, cut to fit.
void CopyCut(char *out, size_t room, const char *text, size_t length) {
    const size_t n = length < room - 1 ? length : room - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

void NameOwner(uid_t uid, VarneloBeneathDetail *detail) {
    detail->owner = uid;
    detail->ownername[0] = '\0';
    struct passwd pw, *found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr && pw.pw_name != nullptr)
        CopyCut(detail->ownername, sizeof detail->ownername, pw.pw_name, std::strlen(pw.pw_name));
}

int Refuse(VarneloBeneathDetail *detail, uint32_t reason, int32_t status) {
    detail->reason = reason;
    return status;
}

int System(VarneloBeneathDetail *detail, int error) {
    detail->syserror = error;
    return Refuse(detail, VARNELO_BENEATH_SYSTEM, VARNELO_ARCHIVE_E_CANNOT_OPEN);
}

// openat2(RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS)
// through the system call. Returns the descriptor, or -1 with errno (ENOSYS
// where the kernel or the build has none).
int OpenBeneath(int dirfd, const char *name) {
#if defined(SYS_openat2)
    struct {
        uint64_t flags, mode, resolve;
    } how = {static_cast<uint64_t>(kReadFlags | O_NOFOLLOW), 0, 0x08 | 0x04 | 0x02};
    int fd;
    do {
        fd = static_cast<int>(::syscall(SYS_openat2, dirfd, name, &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    return fd;
#else
    (void)dirfd;
    (void)name;
    errno = ENOSYS;
    return -1;
#endif
}

// Opens `part` (a name of one part) in `dirfd` without following a link,
// as a folder when `folder` is set. Returns the descriptor or -1 with errno.
int OpenPart(int dirfd, const char *part, bool folder) {
    int fd;
    do {
        fd = ::openat(dirfd, part, folder ? O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC : kReadFlags | O_NOFOLLOW);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Follows the link `part` in `dirfd`, when the caller owns it or `follow`
// is set: the link is looked at through a descriptor of its own (where the
// system has O_PATH), so that the link checked is the link read. Returns
// the descriptor of what it leads to (the system's resolution from there);
// -1 with the refusal in `detail` and the status in `*status`.
int FollowLink(int dirfd, const char *part, const char *name, size_t upto, bool follow, bool folder,
               VarneloBeneathDetail *detail, int32_t *status) {
    struct stat st;
    char target[4096];
    ssize_t n;
#if defined(O_PATH)
    const int link = ::openat(dirfd, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (link < 0) {
        *status = System(detail, errno);
        return -1;
    }
    if (::fstat(link, &st) != 0 || !S_ISLNK(st.st_mode)) {
        const int error = errno;
        ::close(link);
        *status = S_ISLNK(st.st_mode) ? System(detail, error) : System(detail, ELOOP);
        return -1;
    }
    n = ::readlinkat(link, "", target, sizeof target - 1);
    const int error = errno;
    ::close(link);
#else
    if (::fstatat(dirfd, part, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        *status = System(detail, S_ISLNK(st.st_mode) ? errno : ELOOP);
        return -1;
    }
    n = ::readlinkat(dirfd, part, target, sizeof target - 1);
    const int error = errno;
#endif
    if (!follow && st.st_uid != ::geteuid()) {
        CopyCut(detail->part, sizeof detail->part, name, upto);
        NameOwner(st.st_uid, detail);
        *status = Refuse(detail, VARNELO_BENEATH_LINK, VARNELO_ARCHIVE_E_CANNOT_OPEN);
        return -1;
    }
    if (n < 0) {
        *status = System(detail, error);
        return -1;
    }
    target[n] = '\0';
    int fd;
    do {
        fd = ::openat(dirfd, target, folder ? O_RDONLY | O_DIRECTORY | O_CLOEXEC : kReadFlags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) *status = System(detail, errno);
    return fd;
}

// Walks `name` beneath `root` one part at a time. Returns the descriptor of
// the last part; -1 with the refusal told. `*followed` is set when a link
// on the way was followed.
int Walk(int root, const char *name, bool follow, VarneloBeneathDetail *detail, int32_t *status, bool *followed) {
    if (name[0] == '/') {
        CopyCut(detail->part, sizeof detail->part, name, 1);
        *status = Refuse(detail, VARNELO_BENEATH_LEAVES, VARNELO_ARCHIVE_E_CANNOT_OPEN);
        return -1;
    }
    int cur = root;
    size_t start = 0;
    const size_t length = std::strlen(name);
    for (;;) {
        size_t end = start;
        while (end < length && name[end] != '/') ++end;
        size_t next = end;
        while (next < length && name[next] == '/') ++next;
        const bool last = next >= length;
        char part[256];
        if (end - start >= sizeof part) {
            if (cur != root) ::close(cur);
            *status = System(detail, ENAMETOOLONG);
            return -1;
        }
        std::memcpy(part, name + start, end - start);
        part[end - start] = '\0';
        int fd = -1;
        if (std::strcmp(part, "..") == 0) {
            CopyCut(detail->part, sizeof detail->part, name, end);
            if (cur != root) ::close(cur);
            *status = Refuse(detail, VARNELO_BENEATH_LEAVES, VARNELO_ARCHIVE_E_CANNOT_OPEN);
            return -1;
        }
        if (part[0] == '\0' || std::strcmp(part, ".") == 0) {
            fd = ::openat(cur, ".", last ? kReadFlags : O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } else {
            fd = OpenPart(cur, part, !last);
            if (fd < 0 && (errno == ELOOP || errno == ENOTDIR || errno == EMLINK)) {
                struct stat st;
                if (::fstatat(cur, part, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
                    fd = FollowLink(cur, part, name, end, follow, !last, detail, status);
                    if (fd < 0) {
                        if (cur != root) ::close(cur);
                        return -1;
                    }
                    *followed = true;
                } else {
                    errno = ENOTDIR;
                }
            }
        }
        const int error = errno;
        if (cur != root) ::close(cur);
        if (fd < 0) {
            *status = System(detail, error);
            return -1;
        }
        cur = fd;
        if (last) return cur;
        start = next;
    }
}

} // namespace

extern "C" {

int32_t varnelo_folder_open(const char *path, VarneloFolder **folder, int32_t *syserror) {
    if (folder != nullptr) *folder = nullptr;
    if (path == nullptr || path[0] == '\0' || folder == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0) {
        if (syserror != nullptr) *syserror = errno;
        if (fd >= 0) ::close(fd);
        return VARNELO_ARCHIVE_E_CANNOT_OPEN;
    }
    if (!S_ISDIR(st.st_mode)) {
        ::close(fd);
        if (syserror != nullptr) *syserror = ENOTDIR;
        return VARNELO_ARCHIVE_E_NOT_REGULAR;
    }
    auto *f = static_cast<VarneloFolder *>(std::malloc(sizeof(VarneloFolder)));
    if (f == nullptr) {
        ::close(fd);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    f->fd = fd;
    f->owner = st.st_uid;
    *folder = f;
    return VARNELO_ARCHIVE_OK;
}

void varnelo_folder_close(VarneloFolder *folder) {
    if (folder == nullptr) return;
    ::close(folder->fd);
    std::free(folder);
}

int32_t varnelo_folder_open_file(VarneloFolder *folder, const char *name, uint32_t flags, VarneloFolderFile **file,
                                 uint64_t *size, VarneloBeneathDetail *detail) {
    if (file != nullptr) *file = nullptr;
    if (detail == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    std::memset(detail, 0, sizeof *detail);
    if (folder == nullptr || name == nullptr || name[0] == '\0' || file == nullptr || size == nullptr ||
        (flags & ~VARNELO_BENEATH_FOLLOW_LINKS) != 0)
        return VARNELO_ARCHIVE_E_ARGUMENT;
    const bool follow = (flags & VARNELO_BENEATH_FOLLOW_LINKS) != 0;
    int32_t status = VARNELO_ARCHIVE_OK;
    bool followed = false;
    int fd = g_walk_only ? (errno = ENOSYS, -1) : OpenBeneath(folder->fd, name);
    if (fd < 0 && errno == EXDEV) { // leads out: ".." past the folder, or an absolute name
        CopyCut(detail->part, sizeof detail->part, name, std::strlen(name));
        return Refuse(detail, VARNELO_BENEATH_LEAVES, VARNELO_ARCHIVE_E_CANNOT_OPEN);
    }
    if (fd < 0 && (errno == ENOSYS || errno == ELOOP || errno == EINVAL || errno == E2BIG || errno == EPERM)) {
        // No openat2 (or one that this build's request does not suit), or
        // a link on the way: the walk finds it and asks who owns it.
        fd = Walk(folder->fd, name, follow, detail, &status, &followed);
        if (fd < 0) return status;
    } else if (fd < 0) {
        return System(detail, errno);
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return System(detail, error);
    }
    uint32_t reason = VARNELO_BENEATH_OK;
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) reason = VARNELO_BENEATH_DEVICE;
    else if (S_ISFIFO(st.st_mode)) reason = VARNELO_BENEATH_FIFO;
    else if (!S_ISREG(st.st_mode)) reason = VARNELO_BENEATH_NOT_FILE;
    if (reason != VARNELO_BENEATH_OK) {
        ::close(fd);
        return Refuse(detail, reason, VARNELO_ARCHIVE_E_NOT_REGULAR);
    }
    // A file of more than one link that the folder's owner does not own may
    // be another's file linked in (root's own among them, where the kernel
    // does not protect hard links): it is not read.
    if (!follow && !followed && st.st_nlink > 1 && st.st_uid != folder->owner) {
        ::close(fd);
        detail->links = st.st_nlink;
        NameOwner(st.st_uid, detail);
        return Refuse(detail, VARNELO_BENEATH_HARD_LINK, VARNELO_ARCHIVE_E_CANNOT_OPEN);
    }
    auto *f = static_cast<VarneloFolderFile *>(std::malloc(sizeof(VarneloFolderFile)));
    if (f == nullptr) {
        ::close(fd);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    f->fd = fd;
    detail->device = static_cast<uint64_t>(st.st_dev);
    detail->inode = static_cast<uint64_t>(st.st_ino);
    *size = static_cast<uint64_t>(st.st_size);
    *file = f;
    return VARNELO_ARCHIVE_OK;
}

int32_t varnelo_folder_read(VarneloFolderFile *file, uint64_t position, void *buffer, size_t length, size_t *got,
                            int32_t *syserror) {
    if (got != nullptr) *got = 0;
    if (file == nullptr || got == nullptr || (buffer == nullptr && length > 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    while (*got < length) {
        const uint64_t at = position + *got;
        if (at > static_cast<uint64_t>(INT64_MAX)) {
            if (syserror != nullptr) *syserror = EOVERFLOW;
            return VARNELO_ARCHIVE_E_READ;
        }
        const size_t want = length - *got > 0x40000000u ? 0x40000000u : length - *got;
        const ssize_t n = ::pread(file->fd, out + *got, want, static_cast<off_t>(at));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (syserror != nullptr) *syserror = errno;
            return VARNELO_ARCHIVE_E_READ;
        }
        if (n == 0) break;
        *got += static_cast<size_t>(n);
    }
    return VARNELO_ARCHIVE_OK;
}

void varnelo_folder_file_close(VarneloFolderFile *file) {
    if (file == nullptr) return;
    ::close(file->fd);
    std::free(file);
}

int varnelo_folder_walk_only(int walk) {
    const int before = g_walk_only;
    g_walk_only = walk;
    return before;
}

} // extern "C"
