// The reference host on POSIX: dlopen, the library's SetDebugListener,
// descriptors and openat.
#include "os.h"

#include <atomic>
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

#include "progress.h"
#include "varnelo.h"
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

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

// The progress bar, for the signal handler: whether one is live, the
// characters its line shows, and the line that an interrupt prints
// ("PROGRAM: interrupted\n"; none while its length is 0).
volatile sig_atomic_t g_bar_live = 0;
volatile sig_atomic_t g_bar_drawn = 0;
constexpr size_t kWipeMost = 4096;
char g_spaces[kWipeMost];
char g_interrupted[128];
volatile sig_atomic_t g_interrupted_length = 0;

void NoteBar(bool live, size_t drawn) {
    g_bar_drawn = static_cast<sig_atomic_t>(drawn < kWipeMost ? drawn : kWipeMost);
    g_bar_live = live ? 1 : 0;
}

// Writes `length` bytes to standard error, as much as it takes.
void PutStderr(const char *data, size_t length) {
    while (length > 0) {
        const ssize_t n = write(STDERR_FILENO, data, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        data += n;
        length -= static_cast<size_t>(n);
    }
}

// Removes the temporary file, wipes a live bar with its line of
// interruption, then ends the program through the signal's default action.
// Uses only async-signal-safe calls.
void OnSignal(int signal) {
    const int error = errno;
    if (g_temp_set) unlinkat(g_temp_dir, g_temp_name, 0);
    if (g_spool_set) unlink(g_spool_name);
    if (signal != SIGPIPE && g_bar_live && g_interrupted_length > 0) {
        const auto drawn = static_cast<size_t>(g_bar_drawn);
        if (drawn > 0) {
            PutStderr("\r", 1);
            PutStderr(g_spaces, drawn);
            PutStderr("\r", 1);
        }
        PutStderr(g_interrupted, static_cast<size_t>(g_interrupted_length));
    }
    errno = error;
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
    // The output layer tells of each temporary file before it makes it.
    varnelo_output_watch_temp(
        [](void *, const char *temp) {
            if (temp == nullptr) ForgetTemp();
            else NoteTemp(AT_FDCWD, temp);
        },
        nullptr);
    for (int sig : kInterrupts) {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

void SayInterrupted(const char *program) {
    g_interrupted_length = 0;
    std::memset(g_spaces, ' ', sizeof g_spaces);
    const int n = std::snprintf(g_interrupted, sizeof g_interrupted, "%s: interrupted\n", program);
    if (n > 0 && static_cast<size_t>(n) < sizeof g_interrupted) g_interrupted_length = n;
    WatchBars(&NoteBar);
}

namespace {

// The flag that StopOnInterrupts set, for the signal handler.
std::atomic<bool> *g_stop = nullptr;

// Sets the flag; the next interrupt finds the signal's default action.
void OnStop(int) {
    if (g_stop != nullptr) g_stop->store(true);
}

} // namespace

void StopOnInterrupts(std::atomic<bool> *stop) {
    g_stop = stop;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction action {};
        action.sa_handler = OnStop;
        action.sa_flags = SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        sigaction(sig, &action, nullptr);
    }
}

bool SamePathText(const std::string &a, const std::string &b) { return a == b; }

std::string DatabaseName(const std::string &path, const char **vfs) {
    *vfs = nullptr;
    return path;
}

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

bool StdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }

bool AsksForHelp(const char *) { return false; }

bool StdoutPipeClosed(int) { return false; }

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

std::string ReaderPath(const char *path) { return path; }

bool HasFolder(const char *path) { return std::strchr(path, '/') != nullptr; }

bool SameFile(const char *a, const char *b) {
    struct stat sa {}, sb {};
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::FILE *ReopenStream(std::FILE *stream) {
    const int fd = fcntl(fileno(stream), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return nullptr;
    std::FILE *own = fdopen(fd, "wb");
    if (own == nullptr) close(fd);
    return own;
}

} // namespace varnelo::tool::os
