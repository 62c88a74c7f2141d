// POSIX backend of the output layer (output.h): paths walked through
// descriptors, files made and published relative to their folder's.
#include "platform/output.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <new>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/platform.h"

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE 1u
#endif

namespace varnelo::platform {
namespace {

// Room for a path as the layer shows it (the path as given, with the
// targets of the links it followed spliced in).
constexpr size_t kShownBytes = 2 * PATH_MAX;
// Links followed in one walk, as the kernel allows.
constexpr int kMostHops = 40;
// The bytes of a target's name that go into its temporary file's name.
constexpr size_t kTempBaseBytes = 200;

VarneloTempListener g_listener = nullptr;
void *g_listener_context = nullptr;
VarneloOutputProbe g_probe = nullptr;
void *g_probe_context = nullptr;

void Probe(const char *step, const char *path) {
    if (g_probe != nullptr) g_probe(g_probe_context, step, path);
}

bool Fail(VarneloOutputError *error, int32_t status, int32_t syserror, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
bool Fail(VarneloOutputError *error, int32_t status, int32_t syserror, const char *format, ...) {
    if (error == nullptr) return false;
    error->status = status;
    error->syserror = syserror;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->reason, sizeof error->reason, format, args);
    va_end(args);
    return false;
}

// The system's sentence for `syserror`. Returns false.
bool SysFail(VarneloOutputError *error, int32_t status, int syserror) {
    return Fail(error, status, syserror, "%s", std::strerror(syserror));
}

// What a file that is not a regular one is, for messages.
const char *KindOf(mode_t mode) {
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a file";
}

// Refuses `path`, a symbolic link to `kind` (KindOf()), as a target that
// is written through. Returns false.
bool RefuseLinkTo(VarneloOutputError *error, const char *path, const char *kind) {
    return Fail(error, VARNELO_ARCHIVE_E_NOT_REGULAR, 0,
                "'%s' is a symbolic link to something that is not a regular file (%s): it is not written through", path,
                kind);
}

// Appends the part `part` (of `length` bytes) to the shown path `shown`.
// Returns false when it does not fit.
bool AppendPart(char *shown, const char *part, size_t length) {
    size_t at = std::strlen(shown);
    const bool slash = at > 0 && shown[at - 1] != '/';
    if (at + slash + length + 1 > kShownBytes) return false;
    if (slash) shown[at++] = '/';
    std::memcpy(shown + at, part, length);
    shown[at + length] = '\0';
    return true;
}

// `shown` with `part` after it, into `out` (kShownBytes).
void JoinShown(const char *shown, const char *part, char *out) {
    std::snprintf(out, kShownBytes, "%s", shown);
    if (!AppendPart(out, part, std::strlen(part))) std::snprintf(out, kShownBytes, "%s", part);
}

int OpenFolderPath(const char *where) { return ::open(where, O_PATH | O_DIRECTORY | O_CLOEXEC); }

// Whether the link `name` of the folder `dirfd` (whose lstat is `st`) may
// be followed: not when the folder is sticky and world-writable and the
// link belongs to neither the caller nor the folder's owner, since anyone
// may plant a link there (the rule of the kernel's protected_symlinks).
// Returns true; false with CANNOT_OPEN naming the link as `shown`.
bool MayFollow(int dirfd, const struct stat &st, const char *shown, VarneloOutputError *error) {
    struct stat folder;
    if (::fstat(dirfd, &folder) != 0) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
    const bool shared = (folder.st_mode & S_ISVTX) != 0 && (folder.st_mode & S_IWOTH) != 0;
    if (!shared || st.st_uid == ::geteuid() || st.st_uid == folder.st_uid) return true;
    return Fail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, 0,
                "'%s' is a symbolic link that another user (uid %u) owns in a sticky, world-writable folder, where "
                "anyone can plant one: it is not followed",
                shown, static_cast<unsigned>(st.st_uid));
}

// Reads the link `name` of `dirfd` into `target` (PATH_MAX + 1 bytes), once
// it was looked at as `st`: the link read must be the one looked at.
// Returns 1; 0 when the entry changed meanwhile (look again); -1 with the
// reason.
int ReadLink(int dirfd, const char *name, const struct stat &st, char *target, VarneloOutputError *error) {
    const ssize_t n = ::readlinkat(dirfd, name, target, PATH_MAX);
    if (n < 0) {
        if (errno == EINVAL || errno == ENOENT) return 0;
        SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
        return -1;
    }
    if (n >= PATH_MAX) {
        SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENAMETOOLONG);
        return -1;
    }
    target[n] = '\0';
    struct stat again;
    if (::fstatat(dirfd, name, &again, AT_SYMLINK_NOFOLLOW) != 0 || again.st_ino != st.st_ino ||
        again.st_dev != st.st_dev || again.st_uid != st.st_uid || !S_ISLNK(again.st_mode))
        return 0;
    if (n == 0) {
        SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENOENT);
        return -1;
    }
    return 1;
}

// A walk through folders, one part at a time, from a folder held open.
struct Walk {
    int cur = -1;               // the folder reached (O_PATH), owned
    char shown[kShownBytes];    // its path as shown
    char pending[kShownBytes];  // the parts still to walk
    int hops = 0;               // links followed
};

// Starts `w` at the folder `from` (owned; -1: the current folder, or the
// root for an absolute `path`), shown as `shown`, with `path` (of `length`
// bytes) to walk. Returns true; false with the reason.
bool StartWalk(Walk *w, int from, const char *shown, const char *path, size_t length, VarneloOutputError *error) {
    if (length >= sizeof w->pending) {
        if (from >= 0) ::close(from);
        return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENAMETOOLONG);
    }
    std::memcpy(w->pending, path, length);
    w->pending[length] = '\0';
    if (length > 0 && path[0] == '/') {
        if (from >= 0) ::close(from);
        from = -1;
        std::snprintf(w->shown, sizeof w->shown, "/");
        w->cur = OpenFolderPath("/");
    } else {
        std::snprintf(w->shown, sizeof w->shown, "%s", shown);
        w->cur = from >= 0 ? from : OpenFolderPath(".");
    }
    if (w->cur < 0) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
    return true;
}

// Puts the link target `target` in front of the parts still to walk, from
// the root when it is absolute. Returns true; false with the reason.
bool Splice(Walk *w, const char *target, const char *rest, VarneloOutputError *error) {
    char joined[kShownBytes];
    const int n = std::snprintf(joined, sizeof joined, "%s/%s", target, rest);
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENAMETOOLONG);
    std::memcpy(w->pending, joined, static_cast<size_t>(n) + 1);
    if (target[0] == '/') {
        const int root = OpenFolderPath("/");
        if (root < 0) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
        ::close(w->cur);
        w->cur = root;
        std::snprintf(w->shown, sizeof w->shown, "/");
    }
    return true;
}

// Walks every part of `w->pending` as a folder: a link is followed when
// MayFollow allows it, a missing part is made when `make` is true. Returns
// true with `w->cur` the folder reached; false with the reason (and
// `w->cur` closed).
bool WalkFolders(Walk *w, bool make, VarneloOutputError *error) {
    for (;;) {
        char *p = w->pending;
        while (*p == '/') ++p;
        if (*p == '\0') return true;
        char *end = std::strchr(p, '/');
        const size_t length = end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p);
        char part[NAME_MAX + 1];
        if (length > NAME_MAX) {
            ::close(w->cur);
            w->cur = -1;
            return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENAMETOOLONG);
        }
        std::memcpy(part, p, length);
        part[length] = '\0';
        const char *rest = end != nullptr ? end + 1 : "";
        char shown[kShownBytes];
        JoinShown(w->shown, part, shown);
        bool ok = true;
        bool again = false;
        if (std::strcmp(part, ".") != 0) {
            struct stat st;
            if (::fstatat(w->cur, part, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                const int e = errno;
                if (e == ENOENT && make) {
                    if (::mkdirat(w->cur, part, 0777) != 0 && errno != EEXIST)
                        ok = Fail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno, "cannot make '%s': %s", shown,
                                  std::strerror(errno));
                    again = ok;
                } else {
                    ok = SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, e);
                }
            } else if (S_ISLNK(st.st_mode)) {
                char target[PATH_MAX + 1];
                int read = 0;
                if (++w->hops > kMostHops) ok = SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ELOOP);
                else if (!MayFollow(w->cur, st, shown, error)) ok = false;
                else if ((read = ReadLink(w->cur, part, st, target, error)) < 0) ok = false;
                else if (read == 0) again = true;
                else if (!Splice(w, target, rest, error)) ok = false;
                else continue;
            } else if (!S_ISDIR(st.st_mode)) {
                if (make)
                    ok = Fail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENOTDIR, "cannot make '%s': %s", shown,
                              std::strerror(ENOTDIR));
                else
                    ok = SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENOTDIR);
            } else {
                Probe("folder", shown);
                const int next = ::openat(w->cur, part, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (next < 0) {
                    // Changed since it was looked at (a link now, say): look again.
                    if ((errno == ENOTDIR || errno == ELOOP || errno == ENOENT) && ++w->hops <= kMostHops) again = true;
                    else ok = SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
                } else {
                    struct stat got;
                    if (::fstat(next, &got) != 0 || got.st_dev != st.st_dev || got.st_ino != st.st_ino) {
                        // Another folder took the name meanwhile: look at it again.
                        ::close(next);
                        if (++w->hops <= kMostHops) again = true;
                        else ok = SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ELOOP);
                    } else {
                        ::close(w->cur);
                        w->cur = next;
                    }
                }
            }
        }
        if (!ok) {
            ::close(w->cur);
            w->cur = -1;
            return false;
        }
        if (again) continue;
        if (std::strcmp(part, ".") != 0) AppendPart(w->shown, part, length);
        std::memmove(w->pending, rest, std::strlen(rest) + 1);
    }
}

// Splits `path` at its last '/': the folder part (`*folder` bytes, the
// slash included; 0 when there is none) and the final part after it.
size_t FolderLength(const char *path) {
    const char *slash = std::strrchr(path, '/');
    return slash != nullptr ? static_cast<size_t>(slash - path) + 1 : 0;
}

// The permission bits a new file gets: 0666 less the umask.
uint32_t NewFileMode() {
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666u & ~static_cast<uint32_t>(mask);
}

// The bits for a file that replaces the one `st` describes: its own when
// the caller owns it, as a new file's otherwise; never a set-user-ID,
// set-group-ID or sticky bit.
uint32_t ReplacingMode(const struct stat &st) {
    return st.st_uid == ::geteuid() ? static_cast<uint32_t>(st.st_mode) & 0777u : NewFileMode();
}

} // namespace

struct OutputFile {
    int fd = -1;               // the file written
    std::FILE *stream = nullptr; // over fd, once asked for
    int dirfd = -1;            // its folder (O_PATH); -1 when written in place
    bool owns_dir = false;     // dirfd is this file's own
    bool inplace = false;
    bool existed = false;
    bool exclusive = false;    // made under its final name
    bool replace = false;
    bool sync = false;
    bool raw = false;          // written with WriteOutputFile
    bool flush = false;        // flushed to the disk before the publish, its folder after
    bool finished = false;     // FinishOutputFile done: closed
    bool announced = false;    // the listeners know of `shown`
    int32_t standard = -1;
    uint32_t mode = 0;
    uint64_t written = 0;
    OutputAnnounce announce = nullptr;
    void *context = nullptr;
    char name[NAME_MAX + 1] = {};   // the final name in dirfd
    char temp[NAME_MAX + 1] = {};   // the temporary name in dirfd; "" when none
    char shown[kShownBytes] = {};   // the temporary (or exclusive) file's path, as announced
    char folder[kShownBytes] = {};  // the folder's path as shown
};

struct OutputFolder {
    int fd = -1; // O_PATH
    char shown[kShownBytes] = {};
};

namespace {

OutputFile *NewOutputFile() {
    void *block = MemAlloc(sizeof(OutputFile));
    return block != nullptr ? new (block) OutputFile{} : nullptr;
}

// Tells the listeners of `file->shown` (or of null once it is gone).
void Announce(OutputFile *file, bool present) {
    if (!present && !file->announced) return;
    const char *text = present ? file->shown : nullptr;
    if (file->announce != nullptr) file->announce(file->context, text);
    else if (g_listener != nullptr) g_listener(g_listener_context, text);
    file->announced = present;
}

void FreeOutputFile(OutputFile *file) {
    if (file->stream != nullptr) std::fclose(file->stream);
    else if (file->fd >= 0) ::close(file->fd);
    if (file->owns_dir && file->dirfd >= 0) ::close(file->dirfd);
    file->~OutputFile();
    MemFree(file, sizeof(OutputFile));
}

// Makes the temporary file for `file->name` in `file->dirfd`, locked, and
// checked to be the entry of its name. Returns true; false with WRITE.
bool MakeTemp(OutputFile *file, VarneloOutputError *error) {
    struct timespec now;
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    unsigned long number = static_cast<unsigned long>(now.tv_nsec) ^ (static_cast<unsigned long>(now.tv_sec) << 20) ^
                           reinterpret_cast<uintptr_t>(file);
    int error_code = EEXIST;
    for (int attempt = 0; attempt < 100; ++attempt) {
        number = number * 6364136223846793005ul + 1442695040888963407ul;
        std::snprintf(file->temp, sizeof file->temp, ".%.*s.%ld-%04lx.tmp", static_cast<int>(kTempBaseBytes),
                      file->name, static_cast<long>(::getpid()), (number >> 48) & 0xFFFFu);
        JoinShown(file->folder, file->temp, file->shown);
        Announce(file, true);
        const int fd = ::openat(file->dirfd, file->temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            error_code = errno;
            Announce(file, false);
            if (error_code == EEXIST || error_code == EINTR) continue;
            break;
        }
        // A sweep of another run may have taken the file for a stale one
        // before the lock: then it is gone, and another name is tried.
        while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
        }
        struct stat mine, named;
        if (::fstat(fd, &mine) == 0 && ::fstatat(file->dirfd, file->temp, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            mine.st_dev == named.st_dev && mine.st_ino == named.st_ino) {
            file->fd = fd;
            return true;
        }
        ::close(fd);
        Announce(file, false);
    }
    file->temp[0] = '\0';
    return SysFail(error, VARNELO_ARCHIVE_E_WRITE, error_code);
}

// What the final part of an output's path is, once walked.
struct Target {
    int dirfd = -1;             // its folder (O_PATH), owned
    char folder[kShownBytes];   // the folder's path as shown
    char name[NAME_MAX + 1];    // the final part
    bool exists = false;
    bool link = false;          // a link, replaced itself (not followed)
    int32_t stream = -1;        // a link to a descriptor's name: that descriptor, written in place
    struct stat st;             // what is there (the link's target's for `link`)
};

// True when a link's `target` names a descriptor ("/dev/fd/N",
// "/proc/self/fd/N"), as the system's /dev/stdout does.
bool DescriptorName(const char *target) {
    return (std::strncmp(target, "/dev/fd/", 8) == 0 || std::strncmp(target, "/proc/self/fd/", 14) == 0) &&
           StandardStreamOf(target) >= 0;
}

// Walks `path` for an output with `flags`, up to the look at its final part.
// Returns true with `*t` (a FIFO or device only with IN_PLACE); false with
// the reason.
bool FindTarget(const char *path, uint32_t flags, Target *t, VarneloOutputError *error) {
    Walk walk;
    size_t folder = FolderLength(path);
    if (!StartWalk(&walk, -1, "", path, folder, error) || !WalkFolders(&walk, false, error)) return false;
    const char *final = path + folder;
    char target[PATH_MAX + 1];
    bool via_link = false;
    for (;;) {
        char shown[kShownBytes];
        JoinShown(walk.shown, final, shown);
        if (final[0] == '\0' || std::strcmp(final, ".") == 0 || std::strcmp(final, "..") == 0) {
            ::close(walk.cur);
            if (via_link) return RefuseLinkTo(error, path, "a folder");
            return SysFail(error, VARNELO_ARCHIVE_E_NOT_REGULAR, EISDIR);
        }
        if (std::strlen(final) > NAME_MAX) {
            ::close(walk.cur);
            return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENAMETOOLONG);
        }
        std::snprintf(t->name, sizeof t->name, "%s", final);
        struct stat st;
        const bool there = ::fstatat(walk.cur, t->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (!there && errno != ENOENT) {
            const int e = errno;
            ::close(walk.cur);
            return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, e);
        }
        Probe("checked", shown);
        t->dirfd = walk.cur;
        std::snprintf(t->folder, sizeof t->folder, "%s", walk.shown);
        t->exists = there;
        t->link = false;
        t->stream = -1;
        if (there) t->st = st;
        if (!there || S_ISREG(st.st_mode)) return true;
        if (S_ISLNK(st.st_mode)) {
            // A link to a descriptor's name is that open descriptor, as the
            // name itself is: neither replaced nor followed to what the
            // descriptor leads to.
            const int read = ReadLink(walk.cur, t->name, st, target, error);
            if (read < 0 || (read > 0 && DescriptorName(target) && !MayFollow(walk.cur, st, shown, error))) {
                ::close(walk.cur);
                t->dirfd = -1;
                return false;
            }
            if (read == 0) continue; // changed meanwhile: look again
            if (DescriptorName(target)) {
                t->stream = StandardStreamOf(target);
                return true;
            }
            if ((flags & VARNELO_OUTPUT_FOLLOW) == 0) {
                // The link itself is replaced, but only a link to a regular
                // file (or to nothing): what it points to is not at stake.
                struct stat to;
                if (::fstatat(walk.cur, t->name, &to, 0) == 0 && !S_ISREG(to.st_mode)) {
                    ::close(walk.cur);
                    return RefuseLinkTo(error, path, KindOf(to.st_mode));
                }
                t->link = true;
                return true;
            }
            bool ok = true;
            if (++walk.hops > kMostHops) ok = SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ELOOP);
            else if (!MayFollow(walk.cur, st, shown, error)) ok = false;
            if (!ok) {
                ::close(walk.cur);
                t->dirfd = -1;
                return false;
            }
            via_link = true;
            // The target's folder part is walked from the link's folder (or
            // the root), by the same rules.
            const int hops = walk.hops;
            char from[kShownBytes];
            std::snprintf(from, sizeof from, "%s", walk.shown);
            folder = FolderLength(target);
            if (!StartWalk(&walk, walk.cur, from, target, folder, error)) return false;
            walk.hops = hops;
            t->dirfd = -1;
            if (!WalkFolders(&walk, false, error)) return false;
            final = target + folder;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            ::close(walk.cur);
            t->dirfd = -1;
            if (via_link) return RefuseLinkTo(error, path, "a folder");
            return SysFail(error, VARNELO_ARCHIVE_E_NOT_REGULAR, EISDIR);
        }
        if (via_link || (flags & VARNELO_OUTPUT_IN_PLACE) == 0) {
            ::close(walk.cur);
            t->dirfd = -1;
            if (via_link) return RefuseLinkTo(error, path, KindOf(st.st_mode));
            return Fail(error, VARNELO_ARCHIVE_E_NOT_REGULAR, 0, "'%s' exists and is not a regular file (%s)", path,
                        KindOf(st.st_mode));
        }
        return true;
    }
}

// An output written in place on the open descriptor `fd` (owned).
OutputFile *InPlace(int fd, int32_t standard, VarneloOutputError *error) {
    OutputFile *file = NewOutputFile();
    if (file == nullptr) {
        ::close(fd);
        SysFail(error, VARNELO_ARCHIVE_E_NO_MEMORY, ENOMEM);
        return nullptr;
    }
    file->fd = fd;
    file->inplace = true;
    file->standard = standard;
    return file;
}

// Opens the FIFO or device `t->name` in place, as it was looked at: never
// through a link that took its name, never a regular file that did.
// Returns 1 with `*fd`; 0 when the entry changed (look again); -1 with the
// reason.
int OpenInPlace(const Target &t, int *fd, VarneloOutputError *error) {
    const int got = ::openat(t.dirfd, t.name, O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (got < 0) {
        if (errno == ELOOP || errno == ENOENT) return 0;
        SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
        return -1;
    }
    struct stat st;
    if (::fstat(got, &st) != 0 || st.st_dev != t.st.st_dev || st.st_ino != t.st.st_ino || S_ISREG(st.st_mode)) {
        ::close(got);
        return 0;
    }
    *fd = got;
    return 1;
}

} // namespace

int32_t StandardStreamOf(const char *given) {
    if (given == nullptr) return -1;
    // Spelled as the system resolves it: doubled slashes and "." parts
    // dropped ("//dev/./stdout" is "/dev/stdout", whose link a walk would
    // otherwise replace). A trailing slash or "." or a ".." is no stream
    // name.
    char path[32];
    size_t used = 0;
    for (const char *p = given; *p != '\0';) {
        if (*p == '/' && (p[1] == '/' || (p[1] == '.' && p[2] == '/'))) {
            p += p[1] == '/' ? 1 : 2;
            continue;
        }
        if (used + 1 >= sizeof path) return -1;
        path[used++] = *p++;
    }
    path[used] = '\0';
    if (std::strcmp(path, "/dev/stdout") == 0) return 1;
    if (std::strcmp(path, "/dev/stderr") == 0) return 2;
    const char *digits = nullptr;
    if (std::strncmp(path, "/dev/fd/", 8) == 0) digits = path + 8;
    else if (std::strncmp(path, "/proc/self/fd/", 14) == 0) digits = path + 14;
    if (digits == nullptr || *digits == '\0') return -1;
    long n = 0;
    for (const char *p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        n = n * 10 + (*p - '0');
        if (n > INT_MAX) return -1;
    }
    return static_cast<int32_t>(n);
}

int32_t OutputStreamOf(const char *path) {
    const int32_t standard = StandardStreamOf(path);
    if (standard >= 0 || path == nullptr || path[0] == '\0') return standard;
    Target t;
    VarneloOutputError ignored;
    if (!FindTarget(path, 0, &t, &ignored)) return -1;
    ::close(t.dirfd);
    return t.stream;
}

bool CheckOutputPath(const char *path, uint32_t flags, VarneloOutputError *error) {
    if (StandardStreamOf(path) >= 0) return true;
    Target t;
    if (!FindTarget(path, flags, &t, error)) return false;
    ::close(t.dirfd);
    if (t.stream >= 0) return true;
    if (t.exists && (flags & VARNELO_OUTPUT_REPLACE) == 0) return SysFail(error, VARNELO_ARCHIVE_E_EXISTS, EEXIST);
    return true;
}

bool OpenOutputFile(const char *path, uint32_t flags, OutputAnnounce announce, void *context, OutputFile **out,
                    VarneloOutputError *error) {
    *out = nullptr;
    const int32_t standard = StandardStreamOf(path);
    if (standard >= 0) {
        const int fd = ::fcntl(standard, F_DUPFD_CLOEXEC, 3);
        if (fd < 0) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
        *out = InPlace(fd, standard, error);
        return *out != nullptr;
    }
    Target t;
    for (int attempt = 0;; ++attempt) {
        if (!FindTarget(path, flags, &t, error)) return false;
        if (t.stream >= 0) {
            ::close(t.dirfd);
            const int fd = ::fcntl(t.stream, F_DUPFD_CLOEXEC, 3);
            if (fd < 0) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
            *out = InPlace(fd, t.stream, error);
            return *out != nullptr;
        }
        if (!t.exists || t.link || S_ISREG(t.st.st_mode)) break;
        int fd = -1;
        const int opened = attempt < kMostHops ? OpenInPlace(t, &fd, error) : (SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ELOOP), -1);
        ::close(t.dirfd);
        if (opened < 0) return false;
        if (opened == 0) continue;
        *out = InPlace(fd, -1, error);
        return *out != nullptr;
    }
    if (t.exists && (flags & VARNELO_OUTPUT_REPLACE) == 0) {
        ::close(t.dirfd);
        return SysFail(error, VARNELO_ARCHIVE_E_EXISTS, EEXIST);
    }
    OutputFile *file = NewOutputFile();
    if (file == nullptr) {
        ::close(t.dirfd);
        return SysFail(error, VARNELO_ARCHIVE_E_NO_MEMORY, ENOMEM);
    }
    file->dirfd = t.dirfd;
    file->owns_dir = true;
    file->existed = t.exists;
    file->replace = (flags & VARNELO_OUTPUT_REPLACE) != 0;
    file->sync = (flags & VARNELO_OUTPUT_SYNC) != 0;
    file->mode = t.exists && !t.link ? ReplacingMode(t.st) : NewFileMode();
    file->flush = file->existed || file->sync;
    file->announce = announce;
    file->context = context;
    std::snprintf(file->name, sizeof file->name, "%s", t.name);
    std::snprintf(file->folder, sizeof file->folder, "%s", t.folder);
    if (!MakeTemp(file, error)) {
        FreeOutputFile(file);
        return false;
    }
    *out = file;
    return true;
}

bool OpenOutputFileIn(OutputFolder *folder, const char *name, uint32_t flags, OutputFile **out,
                      VarneloOutputError *error) {
    *out = nullptr;
    if (name[0] == '\0' || std::strchr(name, '/') != nullptr || std::strcmp(name, ".") == 0 ||
        std::strcmp(name, "..") == 0 || std::strlen(name) > NAME_MAX)
        return SysFail(error, VARNELO_ARCHIVE_E_ARGUMENT, EINVAL);
    OutputFile *file = NewOutputFile();
    if (file == nullptr) return SysFail(error, VARNELO_ARCHIVE_E_NO_MEMORY, ENOMEM);
    file->dirfd = folder->fd;
    file->replace = (flags & VARNELO_OUTPUT_REPLACE) != 0;
    file->sync = (flags & VARNELO_OUTPUT_SYNC) != 0;
    std::snprintf(file->name, sizeof file->name, "%s", name);
    std::snprintf(file->folder, sizeof file->folder, "%s", folder->shown);
    if ((flags & VARNELO_OUTPUT_EXCLUSIVE) != 0) {
        // O_EXCL with O_CREAT neither follows nor reuses anything that is
        // there, a dangling link included.
        file->exclusive = true;
        file->flush = file->sync;
        JoinShown(file->folder, file->name, file->shown);
        Announce(file, true);
        file->fd = ::openat(folder->fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (file->fd < 0) {
            const int e = errno;
            Announce(file, false);
            FreeOutputFile(file);
            return SysFail(error, e == EEXIST ? VARNELO_ARCHIVE_E_EXISTS : VARNELO_ARCHIVE_E_WRITE, e);
        }
        *out = file;
        return true;
    }
    struct stat st;
    file->existed = ::fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    file->mode = file->existed && S_ISREG(st.st_mode) ? ReplacingMode(st) : NewFileMode();
    file->flush = file->existed || file->sync;
    if (!MakeTemp(file, error)) {
        FreeOutputFile(file);
        return false;
    }
    *out = file;
    return true;
}

std::FILE *OutputFileStream(OutputFile *file) {
    if (file->stream == nullptr && file->fd >= 0) file->stream = ::fdopen(file->fd, "wb");
    return file->stream;
}

bool WriteOutputFile(OutputFile *file, const void *data, size_t length, VarneloOutputError *error) {
    static const uint8_t kZeros[65536] = {};
    file->raw = true;
    const bool hole = data == nullptr && !file->inplace;
    if (hole) {
        if (::lseek(file->fd, static_cast<off_t>(length), SEEK_CUR) < 0)
            return SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno);
        file->written += length;
        return true;
    }
    const uint8_t *at = static_cast<const uint8_t *>(data);
    size_t left = length;
    while (left > 0) {
        size_t piece = left > 0x40000000u ? 0x40000000u : left;
        if (at == nullptr && piece > sizeof kZeros) piece = sizeof kZeros;
        const ssize_t n = ::write(file->fd, at != nullptr ? at : kZeros, piece);
        if (n < 0) {
            if (errno == EINTR) continue;
            return SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno);
        }
        if (n == 0) return SysFail(error, VARNELO_ARCHIVE_E_WRITE, EIO);
        if (at != nullptr) at += n;
        left -= static_cast<size_t>(n);
    }
    file->written += length;
    return true;
}

void DescribeOutputFile(const OutputFile *file, VarneloOutputInfo *info) {
    std::memset(info, 0, sizeof *info);
    info->inplace = file->inplace ? 1 : 0;
    info->existed = file->existed ? 1 : 0;
    info->stream = file->standard;
}

const char *OutputFileTemp(const OutputFile *file) { return file->temp[0] != '\0' ? file->shown : nullptr; }

namespace {

// Flushes the folder `dirfd` to the disk, so that a rename in it lasts. A
// file system that cannot flush a folder is let be.
void SyncFolder(int dirfd) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

// Gives `temp` the name `name` in `dirfd` only when nothing has it:
// renameat2 RENAME_NOREPLACE; where the file system has no such rename
// (EINVAL, ENOSYS), a hard link, which fails on a taken name, and the
// temporary name removed. Returns true; false with the reason.
bool PublishNew(int dirfd, const char *temp, const char *name, VarneloOutputError *error) {
    if (::renameat2(dirfd, temp, dirfd, name, RENAME_NOREPLACE) == 0) return true;
    const int e = errno;
    if (e != EINVAL && e != ENOSYS)
        return SysFail(error, e == EEXIST ? VARNELO_ARCHIVE_E_EXISTS : VARNELO_ARCHIVE_E_WRITE, e);
    if (::linkat(dirfd, temp, dirfd, name, 0) != 0) {
        const int l = errno;
        if (l == EPERM || l == EOPNOTSUPP)
            return Fail(error, VARNELO_ARCHIVE_E_WRITE, l,
                        "this file system can neither rename a file without replacing another nor link it (%s)",
                        std::strerror(l));
        return SysFail(error, l == EEXIST ? VARNELO_ARCHIVE_E_EXISTS : VARNELO_ARCHIVE_E_WRITE, l);
    }
    ::unlinkat(dirfd, temp, 0);
    return true;
}

} // namespace

bool FinishOutputFile(OutputFile *file, VarneloOutputError *error) {
    if (file->finished) return true;
    bool ok = true;
    if (file->stream != nullptr && std::fflush(file->stream) != 0) ok = SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno);
    if (ok && file->raw && !file->inplace && ::ftruncate(file->fd, static_cast<off_t>(file->written)) != 0)
        ok = SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno);
    // A file system that keeps no modes may refuse this; the temporary
    // file's own 0600 then stays, which gives nothing away.
    if (ok && file->temp[0] != '\0') (void)::fchmod(file->fd, static_cast<mode_t>(file->mode));
    if (ok && file->flush && ::fsync(file->fd) != 0) ok = SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno);
    const int closed = file->stream != nullptr ? std::fclose(file->stream) : ::close(file->fd);
    const int close_error = errno;
    file->stream = nullptr;
    file->fd = -1;
    if (ok && closed != 0 && close_error != EINTR) ok = SysFail(error, VARNELO_ARCHIVE_E_WRITE, close_error);
    file->finished = ok;
    return ok;
}

bool PublishOutputFile(OutputFile *file, VarneloOutputError *error) {
    bool ok = FinishOutputFile(file, error);
    if (file->inplace) {
        FreeOutputFile(file);
        return ok;
    }
    const char *made = file->exclusive ? file->name : file->temp;
    if (ok && !file->exclusive) {
        ok = file->replace ? ::renameat(file->dirfd, file->temp, file->dirfd, file->name) == 0 ||
                                 SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno)
                           : PublishNew(file->dirfd, file->temp, file->name, error);
    }
    if (!ok) ::unlinkat(file->dirfd, made, 0);
    else if (file->flush) SyncFolder(file->dirfd);
    Announce(file, false);
    FreeOutputFile(file);
    return ok;
}

void DiscardOutputFile(OutputFile *file) {
    if (file == nullptr) return;
    if (file->stream != nullptr) std::fclose(file->stream);
    else if (file->fd >= 0) ::close(file->fd);
    file->stream = nullptr;
    file->fd = -1;
    if (!file->inplace) {
        const char *made = file->exclusive ? file->name : file->temp;
        if (made[0] != '\0') ::unlinkat(file->dirfd, made, 0);
    }
    Announce(file, false);
    FreeOutputFile(file);
}

bool OpenOutputFolder(const char *path, uint32_t flags, OutputFolder **out, VarneloOutputError *error) {
    *out = nullptr;
    Walk walk;
    if (!StartWalk(&walk, -1, "", path, std::strlen(path), error) ||
        !WalkFolders(&walk, (flags & VARNELO_OUTPUT_DIR_MAKE) != 0, error))
        return false;
    void *block = MemAlloc(sizeof(OutputFolder));
    if (block == nullptr) {
        ::close(walk.cur);
        return SysFail(error, VARNELO_ARCHIVE_E_NO_MEMORY, ENOMEM);
    }
    OutputFolder *folder = new (block) OutputFolder{};
    folder->fd = walk.cur;
    // Shown as given: messages and the listeners name the folder so.
    std::snprintf(folder->shown, sizeof folder->shown, "%s", path);
    // Files can be made in it: one is made and removed again.
    OutputFile *probe = nullptr;
    if (!OpenOutputFileIn(folder, "varnelo-probe", 0, &probe, error)) {
        if (error != nullptr && error->status != VARNELO_ARCHIVE_E_NO_MEMORY) error->status = VARNELO_ARCHIVE_E_WRITE;
        CloseOutputFolder(folder);
        return false;
    }
    DiscardOutputFile(probe);
    *out = folder;
    return true;
}

void CloseOutputFolder(OutputFolder *folder) {
    if (folder == nullptr) return;
    if (folder->fd >= 0) ::close(folder->fd);
    folder->~OutputFolder();
    MemFree(folder, sizeof(OutputFolder));
}

bool LookInOutputFolder(const OutputFolder *folder, const char *name, uint32_t *kind, VarneloOutputError *error) {
    struct stat st;
    if (::fstatat(folder->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return SysFail(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, errno);
        *kind = VARNELO_ENTRY_NONE;
        return true;
    }
    *kind = S_ISREG(st.st_mode)   ? VARNELO_ENTRY_FILE
            : S_ISLNK(st.st_mode) ? VARNELO_ENTRY_LINK
            : S_ISDIR(st.st_mode) ? VARNELO_ENTRY_FOLDER
                                  : VARNELO_ENTRY_OTHER;
    return true;
}

bool SameFileInOutputFolder(const OutputFolder *folder, const char *name, const char *path) {
    struct stat a, b;
    return ::stat(path, &a) == 0 && ::fstatat(folder->fd, name, &b, AT_SYMLINK_NOFOLLOW) == 0 &&
           a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

bool RemoveFromOutputFolder(OutputFolder *folder, const char *name, VarneloOutputError *error) {
    if (::unlinkat(folder->fd, name, 0) != 0) return SysFail(error, VARNELO_ARCHIVE_E_WRITE, errno);
    return true;
}

namespace {

// True when `name` is a temporary file name of this layer:
// ".BASE.PID-XXXX.tmp", for the given `base` (its first kTempBaseBytes
// bytes) when `base` is not null.
bool IsTempName(const char *name, const char *base) {
    const size_t n = std::strlen(name);
    if (n < 12 || name[0] != '.' || std::strcmp(name + n - 4, ".tmp") != 0) return false;
    size_t at = n - 4; // the end of "XXXX"
    if (at < 5) return false;
    for (size_t i = at - 4; i < at; ++i) {
        const char c = name[i];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    at -= 4;
    if (name[--at] != '-') return false;
    size_t digits = 0;
    while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') {
        --at;
        ++digits;
    }
    if (digits == 0 || at < 2 || name[--at] != '.') return false;
    // name[1..at) is the base.
    if (at <= 1) return false;
    if (base == nullptr) return true;
    size_t want = std::strlen(base);
    if (want > kTempBaseBytes) want = kTempBaseBytes;
    return at - 1 == want && std::memcmp(name + 1, base, want) == 0;
}

// Removes the temporary files of `dirfd` (shown as `shown`) that no process
// holds, for `base` or for all when it is null, and tells `swept` of each.
void Sweep(int dirfd, const char *shown, const char *base, VarneloOutputSwept swept, void *context) {
    const int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return;
    }
    const int listed = ::dirfd(dir);
    while (const struct dirent *entry = ::readdir(dir)) {
        if (!IsTempName(entry->d_name, base)) continue;
        // Only a regular file is opened: a device of such a name is let be.
        struct stat look;
        if (::fstatat(listed, entry->d_name, &look, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(look.st_mode)) continue;
        const int file = ::openat(listed, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (file < 0) continue;
        struct stat st, named;
        // Only the caller's own regular files that no process holds.
        if (::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            ::flock(file, LOCK_EX | LOCK_NB) == 0 &&
            ::fstatat(listed, entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == st.st_dev &&
            named.st_ino == st.st_ino && ::unlinkat(listed, entry->d_name, 0) == 0 && swept != nullptr) {
            char path[kShownBytes];
            JoinShown(shown, entry->d_name, path);
            swept(context, path);
        }
        ::close(file);
    }
    ::closedir(dir);
}

} // namespace

void SweepOutputTemps(const char *path, OutputFolder *folder, VarneloOutputSwept swept, void *context) {
    if (folder != nullptr) {
        Sweep(folder->fd, folder->shown, nullptr, swept, context);
        return;
    }
    if (StandardStreamOf(path) >= 0) return;
    const size_t length = FolderLength(path);
    const char *base = path + length;
    if (base[0] == '\0') return;
    Walk walk;
    VarneloOutputError ignored;
    if (!StartWalk(&walk, -1, "", path, length, &ignored) || !WalkFolders(&walk, false, &ignored)) return;
    Sweep(walk.cur, walk.shown, base, swept, context);
    ::close(walk.cur);
}

void WatchOutputTemps(VarneloTempListener listener, void *context) {
    g_listener = listener;
    g_listener_context = context;
}

void SetOutputProbe(VarneloOutputProbe probe, void *context) {
    g_probe = probe;
    g_probe_context = context;
}

} // namespace varnelo::platform
