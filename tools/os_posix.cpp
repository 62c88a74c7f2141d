// The reference host on POSIX: dlopen, the library's SetDebugListener,
// descriptors and openat.
#include "os.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <ctime>

#include <csignal>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varnelo.h"

namespace varnelo::tool::os {
namespace {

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

// Removes the temporary file, then ends the program through the signal's
// default action. Uses only async-signal-safe calls.
void OnSignal(int signal) {
    if (g_temp_set) unlinkat(g_temp_dir, g_temp_name, 0);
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

void RemoveTempOnSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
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

bool CanOpenForReading(const char *path, std::string *why) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *why = Reason(errno);
        return false;
    }
    struct stat st {};
    const bool folder = fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    close(fd);
    if (folder) *why = Reason(EISDIR);
    return !folder;
}

bool SameFile(const char *a, const char *b) {
    struct stat sa {}, sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// The file that `path` names once its links are followed: the path itself
// when it is no link, a link's target (taken relative to the link's folder)
// otherwise, which need not exist. Returns true; false with the reason in
// `*why` for a loop of links.
bool FinalTarget(const char *path, std::string *target, std::string *why) {
    std::string at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
            *target = at;
            return true;
        }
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
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = TempName(name);
        MaskInterrupts(SIG_BLOCK);
        const int fd = openat(dirfd, (folder + candidate).c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        const int error = errno;
        if (fd >= 0) NoteTemp(dirfd, folder + candidate);
        MaskInterrupts(SIG_UNBLOCK);
        if (fd >= 0) {
            *temp = folder + candidate;
            return fd;
        }
        errno = error;
        if (errno != EEXIST) {
            *why = Reason(errno);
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

} // namespace

bool OpenOutput(const char *path, Output *out, std::string *why) {
    *out = Output{};
    if (!FinalTarget(path, &out->target, why)) return false;
    struct stat st {};
    if (stat(out->target.c_str(), &st) == 0) {
        out->existed = true;
        out->mode = static_cast<unsigned>(st.st_mode) & 07777u;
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
    const bool flushed = std::fflush(out->stream) == 0;
    const int error = errno;
    if (!out->temp.empty() && flushed) fchmod(fileno(out->stream), static_cast<mode_t>(out->mode));
    const bool closed = std::fclose(out->stream) == 0;
    out->stream = nullptr;
    if (!flushed || !closed) {
        *why = Reason(flushed ? errno : error);
        AbandonOutput(out);
        return false;
    }
    if (out->temp.empty()) return true;
    const int dirfd = out->dir >= 0 ? static_cast<int>(out->dir) : AT_FDCWD;
    if (renameat(dirfd, out->temp.c_str(), dirfd, out->target.c_str()) != 0) {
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

bool ReplaceInDir(const OutputDir &dir, const char *name, Output *out, std::string *why) {
    *out = Output{};
    out->dir = dir.native;
    out->target = name;
    struct stat st {};
    out->existed = fstatat(static_cast<int>(dir.native), name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    out->mode = out->existed && S_ISREG(st.st_mode) ? static_cast<unsigned>(st.st_mode) & 07777u : NewFileMode();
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
