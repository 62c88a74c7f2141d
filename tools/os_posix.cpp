// The reference host on POSIX: dlopen, the library's SetDebugListener,
// descriptors and openat.
#include "os.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include <clocale>
#include <dlfcn.h>
#include <fcntl.h>
#include <langinfo.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varnelo.h"

namespace varnelo::tool::os {
namespace {

// The signals that remove the temporary file before they end the program.
constexpr int kInterrupts[] = {SIGINT, SIGTERM, SIGHUP, SIGPIPE};

// The temporary output file being written, for the signal handler: its
// folder's descriptor (AT_FDCWD for a path) and its name.
volatile sig_atomic_t g_temp_dir = AT_FDCWD;
char g_temp_name[PATH_MAX + 1];
volatile sig_atomic_t g_temp_set = 0;

void NoteTemp(int dirfd, const std::string &name) {
    g_temp_set = 0;
    if (name.size() > PATH_MAX) return;
    std::memcpy(g_temp_name, name.c_str(), name.size() + 1);
    g_temp_dir = dirfd;
    g_temp_set = 1;
}

void ForgetTemp() { g_temp_set = 0; }

// The copy of standard input (StdinAsFile), for the signal handler and the
// exit handler.
char g_spool_name[PATH_MAX + 1];
volatile sig_atomic_t g_spool_set = 0;

// Removes the temporary file, then ends the program through the signal's
// default action. Uses only async-signal-safe calls.
void OnSignal(int signal) {
    if (g_temp_set) unlinkat(g_temp_dir, g_temp_name, 0);
    if (g_spool_set) unlink(g_spool_name);
    ::signal(signal, SIG_DFL);
    raise(signal);
}

// Blocks (SIG_BLOCK) or unblocks (SIG_UNBLOCK) the interrupts that remove
// the temporary file; one that came while they were blocked is handled as
// they are unblocked.
void MaskInterrupts(int how) {
    sigset_t set;
    sigemptyset(&set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
    sigprocmask(how, &set, nullptr);
}

std::string Reason(int error) { return std::strerror(error); }

// Wraps a fresh descriptor in a binary write stream. Returns the stream; null
// (with the descriptor closed) when the stream cannot be made.
std::FILE *StreamFor(int fd, std::string *why) {
    std::FILE *stream = fdopen(fd, "wb");
    if (stream == nullptr) {
        *why = Reason(errno);
        close(fd);
    }
    return stream;
}

} // namespace

const char *PluginFileName() { return "libvarnelo.so"; }

void WatchTempFile(const char *path) {
    if (path == nullptr) ForgetTemp();
    else NoteTemp(AT_FDCWD, path);
    ReleaseInterrupts();
}

void HoldInterrupts() { MaskInterrupts(SIG_BLOCK); }

void ReleaseInterrupts() { MaskInterrupts(SIG_UNBLOCK); }

void *OpenLibrary(const char *path, std::string *why) {
    void *library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char *text = dlerror();
        *why = text != nullptr ? text : "dlopen failed";
    }
    return library;
}

void *LibrarySymbol(void *library, const char *name) { return dlsym(library, name); }

void CloseLibrary(void *library) {
    if (library != nullptr) dlclose(library);
}

ListenerSetterFn BuiltInListenerSetter() { return &::SetDebugListener; }

bool StartTrace(ListenerSetterFn setter, ListenerFn listener) {
    if (setter == nullptr) return false;
    setter(listener);
    return true;
}

void StopTrace(ListenerSetterFn setter) {
    if (setter != nullptr) setter(nullptr);
}

void UseBinaryStdStreams() {}

bool StdinAsFile(std::string *path, std::string *why) {
    struct stat st {};
    if (fstat(STDIN_FILENO, &st) != 0) {
        *why = Reason(errno);
        return false;
    }
    if (S_ISREG(st.st_mode)) {
        *path = "/dev/stdin";
        return true;
    }
    const char *tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp") + "/varnelo-stdin-XXXXXX";
    if (name.size() > PATH_MAX) {
        *why = Reason(ENAMETOOLONG);
        return false;
    }
    std::vector<char> buffer(name.begin(), name.end());
    buffer.push_back('\0');
    const int fd = mkstemp(buffer.data());
    if (fd < 0) {
        *why = "cannot make a temporary file for it: " + Reason(errno);
        return false;
    }
    name = buffer.data();
    std::memcpy(g_spool_name, name.c_str(), name.size() + 1);
    g_spool_set = 1;
    std::atexit([] {
        if (g_spool_set) unlink(g_spool_name);
    });
    static char chunk[1 << 16];
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0 && errno == EINTR) continue;
        bool ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(fd, chunk + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            ok = w > 0;
            if (ok) done += w;
        }
        if (!ok) {
            *why = Reason(errno);
            close(fd);
            unlink(g_spool_name);
            g_spool_set = 0;
            return false;
        }
    }
    if (close(fd) != 0) {
        *why = Reason(errno);
        unlink(g_spool_name);
        g_spool_set = 0;
        return false;
    }
    *path = name;
    return true;
}

bool LocaleIsUtf8() {
    // The program itself stays in the "C" locale: the user's locale is set
    // only for the question and put back at once.
    const char *current = setlocale(LC_CTYPE, nullptr);
    const std::string saved = current != nullptr ? current : "C";
    if (setlocale(LC_CTYPE, "") == nullptr) return false;
    const char *codeset = nl_langinfo(CODESET);
    const bool utf8 = codeset != nullptr && (std::strcmp(codeset, "UTF-8") == 0 || std::strcmp(codeset, "utf8") == 0);
    setlocale(LC_CTYPE, saved.c_str());
    return utf8;
}

void RemoveTempOnSignals() {
    // Past a file-size limit a write fails with EFBIG instead, which the
    // writer cleans up after as after any other failed write.
    ::signal(SIGXFSZ, SIG_IGN);
    for (int sig : kInterrupts) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

int StderrColumns() {
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

std::string PluginPath(const char *name) {
    struct stat st {};
    if (std::strchr(name, '/') == nullptr && stat(name, &st) == 0 && S_ISREG(st.st_mode))
        return std::string("./") + name;
    return name;
}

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

std::string ReaderPath(const char *path) { return path; }

bool HasFolder(const char *path) { return std::strchr(path, '/') != nullptr; }

bool CanOpenForReading(const char *path, std::string *why, bool *not_regular) {
    if (not_regular != nullptr) *not_regular = false;
    // What is there is told before anything is opened, so that a device is
    // never opened at all; the open itself cannot block either, should the
    // file be swapped for a FIFO meanwhile.
    struct stat st {};
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode, why, not_regular);
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *why = Reason(errno);
        return false;
    }
    const bool told = fstat(fd, &st) == 0;
    const int error = errno;
    close(fd);
    if (!told) {
        *why = Reason(error);
        return false;
    }
    if (!S_ISREG(st.st_mode)) return NotRegular(path, st.st_mode, why, not_regular);
    return true;
}

bool SameFile(const char *a, const char *b) {
    struct stat sa {}, sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool SameFileInDir(const char *path, const OutputDir &dir, const char *name) {
    struct stat sa {}, sb {};
    return stat(path, &sa) == 0 && fstatat(static_cast<int>(dir.native), name, &sb, AT_SYMLINK_NOFOLLOW) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// Whether the link `link` (whose lstat is `st`) may be followed: not when
// it lies in a sticky, world-writable folder and belongs to neither the
// caller nor the folder's owner, since anyone may plant a link there; the
// rule the kernel applies to its own lookups of such links. Returns true;
// false with the reason in `*why`.
bool MayFollow(const std::string &link, const struct stat &st, std::string *why) {
    const size_t slash = link.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : link.substr(0, slash);
    struct stat fst {};
    if (stat(folder.c_str(), &fst) != 0) {
        *why = Reason(errno);
        return false;
    }
    const bool shared = (fst.st_mode & S_ISVTX) != 0 && (fst.st_mode & S_IWOTH) != 0;
    if (!shared || st.st_uid == geteuid() || st.st_uid == fst.st_uid) return true;
    *why = "'" + link + "' is a symbolic link that another user (uid " + std::to_string(st.st_uid) +
           ") owns in a sticky, world-writable folder, where anyone can plant one: it is not followed";
    return false;
}

// The file that `path` names once its links are followed: the path itself
// when it is no link, a link's target (taken relative to the link's folder)
// otherwise, which need not exist. Returns true; false with the reason in
// `*why` for a loop of links or a link that MayFollow refuses.
bool FinalTarget(const char *path, std::string *target, std::string *why) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = at;
            return true;
        }
        if (!MayFollow(at, st, why)) return false;
        std::string link(PATH_MAX, '\0');
        const ssize_t n = readlink(at.c_str(), link.data(), link.size());
        if (n < 0) {
            *why = Reason(errno);
            return false;
        }
        link.resize(static_cast<size_t>(n));
        if (link[0] != '/') {
            const size_t slash = at.rfind('/');
            link = (slash == std::string::npos ? std::string() : at.substr(0, slash + 1)) + link;
        }
        at = link;
    }
    *why = Reason(ELOOP);
    return false;
}

// A name for a temporary file beside `base`: ".base.XXXXXX" with six
// characters that differ from call to call.
std::string TempName(const std::string &base) {
    static unsigned counter = 0;
    static const char digits[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    unsigned long x = static_cast<unsigned long>(getpid()) * 2654435761u + ++counter * 40503u +
                      static_cast<unsigned long>(time(nullptr));
    std::string name = ".";
    name.append(base, 0, 200);
    name += '.';
    for (int i = 0; i < 6; ++i) {
        name += digits[x % 36];
        x = x / 36 + 7919u * static_cast<unsigned long>(i + counter);
    }
    return name;
}

// Makes a new temporary file beside `name` in the folder `dirfd` (AT_FDCWD
// for the current one; `folder` is the prefix of the path). Returns its
// descriptor, with its path in `*temp`; -1 with the reason in `*why`.
int MakeTemp(int dirfd, const std::string &folder, const std::string &name, std::string *temp, std::string *why) {
    // The signals that remove the file wait until the handler knows it: a
    // file made but not yet noted would stay behind.
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    for (int sig : kInterrupts) sigaddset(&interrupts, sig);
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = TempName(name);
        const std::string path = folder + candidate;
        pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
        const int fd = openat(dirfd, path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int error = errno;
        if (fd >= 0) NoteTemp(dirfd, path);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (fd >= 0) {
            *temp = path;
            return fd;
        }
        if (error != EEXIST) {
            *why = Reason(error);
            return -1;
        }
    }
    *why = "cannot make a temporary file";
    return -1;
}

// The permission bits a new file gets: 0666 less the umask.
unsigned NewFileMode() {
    const mode_t mask = umask(0);
    umask(mask);
    return 0666u & ~static_cast<unsigned>(mask);
}

// The permission bits for a file that replaces the one `st` describes: its
// own when the caller owns it, as a new file's otherwise (a file of another
// user lends its bits to nobody). Set-user-ID, set-group-ID and sticky bits
// are never carried over.
unsigned ReplacingMode(const struct stat &st) {
    return st.st_uid == geteuid() ? static_cast<unsigned>(st.st_mode) & 0777u : NewFileMode();
}

// Gives the file `temp` of the folder `dirfd` the name `target` only when
// nothing has that name: renameat2 with RENAME_NOREPLACE; where the file
// system has no such rename, a hard link (which fails on a taken name) and
// then the temporary name removed. Returns 0; otherwise the error, with the
// reason in `*why`.
int PublishNew(int dirfd, const char *temp, const char *target, std::string *why) {
    if (renameat2(dirfd, temp, dirfd, target, RENAME_NOREPLACE) == 0) return 0;
    int error = errno;
    if (error == EINVAL || error == ENOSYS) {
        if (linkat(dirfd, temp, dirfd, target, 0) == 0) {
            unlinkat(dirfd, temp, 0);
            return 0;
        }
        error = errno;
        if (error == EPERM || error == EOPNOTSUPP) {
            *why = "this file system can neither rename a file without replacing another nor link it (" +
                   Reason(error) + ")";
            return error;
        }
    }
    *why = Reason(error);
    return error;
}

} // namespace

bool OpenOutput(const char *path, Output *out, std::string *why) {
    *out = Output{};
    if (!FinalTarget(path, &out->target, why)) return false;
    struct stat st {};
    if (stat(out->target.c_str(), &st) == 0) {
        out->existed = true;
        out->mode = ReplacingMode(st);
        if (S_ISDIR(st.st_mode)) {
            *why = Reason(EISDIR);
            return false;
        }
        if (!S_ISREG(st.st_mode)) {
            const int fd = open(out->target.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd < 0) {
                *why = Reason(errno);
                return false;
            }
            out->stream = StreamFor(fd, why);
            return out->stream != nullptr;
        }
    } else {
        out->mode = NewFileMode();
    }
    const size_t slash = out->target.rfind('/');
    const std::string folder = slash == std::string::npos ? "" : out->target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? out->target : out->target.substr(slash + 1);
    const int fd = MakeTemp(AT_FDCWD, folder, base, &out->temp, why);
    if (fd < 0) return false;
    out->stream = StreamFor(fd, why);
    if (out->stream == nullptr) {
        unlink(out->temp.c_str());
        ForgetTemp();
        return false;
    }
    return true;
}

bool CommitOutput(Output *out, std::string *why) {
    bool written = std::fflush(out->stream) == 0;
    int error = errno;
    // A file system that keeps no modes may refuse this; the temporary
    // file's own 0600 then stays, which gives nothing away.
    if (written && !out->temp.empty()) (void)fchmod(fileno(out->stream), static_cast<mode_t>(out->mode));
    if (std::fclose(out->stream) != 0 && written) {
        written = false;
        error = errno;
    }
    out->stream = nullptr;
    if (!written) {
        *why = Reason(error);
        AbandonOutput(out);
        return false;
    }
    if (out->temp.empty()) return true;
    const int dirfd = out->dir >= 0 ? static_cast<int>(out->dir) : AT_FDCWD;
    if (out->keep_existing) {
        const int failed = PublishNew(dirfd, out->temp.c_str(), out->target.c_str(), why);
        if (failed != 0) {
            out->name_taken = failed == EEXIST;
            AbandonOutput(out);
            return false;
        }
    } else if (renameat(dirfd, out->temp.c_str(), dirfd, out->target.c_str()) != 0) {
        *why = Reason(errno);
        AbandonOutput(out);
        return false;
    }
    ForgetTemp();
    out->temp.clear();
    return true;
}

void AbandonOutput(Output *out) {
    if (out->stream != nullptr) std::fclose(out->stream);
    out->stream = nullptr;
    if (!out->temp.empty())
        unlinkat(out->dir >= 0 ? static_cast<int>(out->dir) : AT_FDCWD, out->temp.c_str(), 0);
    ForgetTemp();
    out->temp.clear();
}

bool MakeFolders(const char *path, std::string *why) {
    const std::string full = path;
    // Every prefix that ends before a '/' (and the whole path), shortest
    // first; a part that is there already must be a folder.
    for (size_t at = 1; at <= full.size(); ++at) {
        if (at < full.size() && full[at] != '/') continue;
        if (full[at - 1] == '/') continue;
        const std::string part = full.substr(0, at);
        if (mkdir(part.c_str(), 0777) == 0) continue;
        const int error = errno;
        struct stat st {};
        if (error == EEXIST && stat(part.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        *why = "cannot make '" + part + "': " + Reason(error == EEXIST ? ENOTDIR : error);
        return false;
    }
    return true;
}

bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why) {
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = Reason(errno);
        return false;
    }
    std::string probe;
    const int test = MakeTemp(fd, "", "varnelo-probe", &probe, why);
    if (test < 0) {
        close(fd);
        return false;
    }
    close(test);
    unlinkat(fd, probe.c_str(), 0);
    ForgetTemp();
    dir->path = path;
    dir->native = fd;
    return true;
}

void CloseOutputDir(OutputDir *dir) {
    if (dir->native >= 0) close(static_cast<int>(dir->native));
    dir->native = -1;
}

bool ExistsInDir(const OutputDir &dir, const char *name) {
    struct stat st {};
    return fstatat(static_cast<int>(dir.native), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why, bool *exists) {
    // O_EXCL with O_CREAT neither follows nor reuses anything that is there,
    // a dangling link included.
    const int fd = openat(static_cast<int>(dir.native), name,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *exists = errno == EEXIST;
        *why = Reason(errno);
        return nullptr;
    }
    *exists = false;
    return StreamFor(fd, why);
}

bool ReplaceInDir(const OutputDir &dir, const char *name, Output *out, std::string *why, bool keep_existing) {
    *out = Output{};
    out->dir = dir.native;
    out->target = name;
    out->keep_existing = keep_existing;
    struct stat st {};
    out->existed = fstatat(static_cast<int>(dir.native), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    out->mode = out->existed && S_ISREG(st.st_mode) ? ReplacingMode(st) : NewFileMode();
    const int fd = MakeTemp(static_cast<int>(dir.native), "", name, &out->temp, why);
    if (fd < 0) return false;
    out->stream = StreamFor(fd, why);
    if (out->stream == nullptr) {
        unlinkat(static_cast<int>(dir.native), out->temp.c_str(), 0);
        ForgetTemp();
        out->temp.clear();
        return false;
    }
    return true;
}

bool RemoveFromDir(const OutputDir &dir, const char *name) {
    return unlinkat(static_cast<int>(dir.native), name, 0) == 0;
}

} // namespace varnelo::tool::os
