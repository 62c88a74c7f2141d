// The reference host on POSIX: dlopen, the library's SetDebugListener,
// descriptors and openat.
#include "os.h"

#include <cerrno>
#include <cstring>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "varnelo.h"

namespace varnelo::tool::os {
namespace {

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

bool StderrIsTerminal() { return isatty(STDERR_FILENO) == 1; }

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

std::FILE *CreateOutput(const char *path, std::string *why) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = Reason(errno);
        return nullptr;
    }
    return StreamFor(fd, why);
}

bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why) {
    if (mkdir(path, 0777) != 0 && errno != EEXIST) {
        *why = Reason(errno);
        return false;
    }
    const int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        *why = Reason(errno);
        return false;
    }
    dir->path = path;
    dir->native = fd;
    return true;
}

void CloseOutputDir(OutputDir *dir) {
    if (dir->native >= 0) close(static_cast<int>(dir->native));
    dir->native = -1;
}

std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why) {
    // O_EXCL with O_CREAT neither follows nor reuses anything that is there,
    // a dangling link included.
    const int fd = openat(static_cast<int>(dir.native), name,
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        *why = Reason(errno);
        return nullptr;
    }
    return StreamFor(fd, why);
}

bool RemoveFromDir(const OutputDir &dir, const char *name) {
    return unlinkat(static_cast<int>(dir.native), name, 0) == 0;
}

} // namespace varnelo::tool::os
