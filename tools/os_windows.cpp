// The reference host on Windows: LoadLibraryA, a vectored exception handler
// for the debug-print exceptions, and the ANSI file functions.
#include "os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

namespace varnelo::tool::os {
namespace {

constexpr DWORD kDebugPrint = 0x40010006;     // DBG_PRINTEXCEPTION_C
constexpr DWORD kDebugPrintWide = 0x4001000A; // DBG_PRINTEXCEPTION_WIDE_C

ListenerFn g_listener = nullptr;
void *g_handler = nullptr;

// The system's text for an error code, without the line end.
std::string Reason(DWORD error) {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ' || text[n - 1] == '.')) --n;
    if (n == 0) return "error " + std::to_string(error);
    return std::string(text, n);
}

// OutputDebugStringA raises DBG_PRINTEXCEPTION_C {length, text}; newer
// systems raise DBG_PRINTEXCEPTION_WIDE_C {wide length, wide text, length,
// text} first and fall back to the narrow one only when that one is not
// handled. Both are taken and execution continues, so each text arrives once.
LONG CALLBACK DebugPrintHandler(EXCEPTION_POINTERS *info) {
    const EXCEPTION_RECORD *rec = info->ExceptionRecord;
    const char *text = nullptr;
    if (rec->ExceptionCode == kDebugPrint && rec->NumberParameters >= 2)
        text = reinterpret_cast<const char *>(rec->ExceptionInformation[1]);
    else if (rec->ExceptionCode == kDebugPrintWide && rec->NumberParameters >= 4)
        text = reinterpret_cast<const char *>(rec->ExceptionInformation[3]);
    else
        return EXCEPTION_CONTINUE_SEARCH;
    if (text != nullptr && g_listener != nullptr) g_listener(text);
    return EXCEPTION_CONTINUE_EXECUTION;
}

// Wraps a fresh handle in a binary write stream. Returns the stream; null
// (with the handle closed) when the stream cannot be made.
std::FILE *StreamFor(HANDLE file, std::string *why) {
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(file);
        *why = "cannot make a stream";
        return nullptr;
    }
    std::FILE *stream = _fdopen(fd, "wb");
    if (stream == nullptr) {
        _close(fd);
        *why = "cannot make a stream";
    }
    return stream;
}

std::string InDir(const OutputDir &dir, const char *name) {
    std::string path = dir.path;
    if (!path.empty() && path.back() != '\\' && path.back() != '/') path += '\\';
    return path + name;
}

} // namespace

const char *PluginFileName() { return "varnelo.dll"; }

void *OpenLibrary(const char *path, std::string *why) {
    HMODULE library = LoadLibraryA(path);
    if (library == nullptr) *why = Reason(GetLastError());
    return reinterpret_cast<void *>(library);
}

void *LibrarySymbol(void *library, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void CloseLibrary(void *library) {
    if (library != nullptr) FreeLibrary(static_cast<HMODULE>(library));
}

ListenerSetterFn BuiltInListenerSetter() { return nullptr; }

bool StartTrace(ListenerSetterFn, ListenerFn listener) {
    g_listener = listener;
    if (g_handler == nullptr) g_handler = AddVectoredExceptionHandler(1, DebugPrintHandler);
    return g_handler != nullptr;
}

void StopTrace(ListenerSetterFn) {
    if (g_handler != nullptr) RemoveVectoredExceptionHandler(g_handler);
    g_handler = nullptr;
    g_listener = nullptr;
}

void UseBinaryStdStreams() {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    // The manifest makes the ANSI code page UTF-8; a console shows text in
    // its own output code page, so that becomes UTF-8 as well while the tool
    // runs, and goes back to what it was when it ends (the console outlives
    // the tool).
    static UINT previous = 0;
    previous = GetConsoleOutputCP();
    if (previous != 0 && previous != CP_UTF8 && SetConsoleOutputCP(CP_UTF8))
        std::atexit([] { SetConsoleOutputCP(previous); });
}

void RemoveTempOnSignals() {}

void WatchTempFile(const char *) {}

void HoldInterrupts() {}

void ReleaseInterrupts() {}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

bool StdoutIsTerminal() { return _isatty(_fileno(stdout)) != 0; }

int StderrColumns() {
    CONSOLE_SCREEN_BUFFER_INFO info = {};
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_ERROR_HANDLE), &info)) {
        const int columns = info.srWindow.Right - info.srWindow.Left + 1;
        if (columns > 0) return columns;
    }
    return 80;
}

std::string PluginPath(const char *name) {
    const DWORD attributes = GetFileAttributesA(name);
    if (std::strpbrk(name, "\\/:") == nullptr && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::string(".\\") + name;
    return name;
}

bool CanOpenForReading(const char *path, std::string *why) {
    // The library's own share mode: a file that is open for writing
    // elsewhere cannot be opened, here or there.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            *why = "Is a folder";
        else
            *why = Reason(error);
        return false;
    }
    CloseHandle(file);
    return true;
}

bool SameFile(const char *, const char *) { return false; }

namespace {

// A name for a temporary file beside `base`: ".base.PID-N.tmp".
std::string TempName(const std::string &base) {
    static unsigned counter = 0;
    std::string name = ".";
    name.append(base, 0, 200);
    name += '.';
    name += std::to_string(GetCurrentProcessId());
    name += '-';
    name += std::to_string(++counter);
    name += '-';
    name += std::to_string(GetTickCount());
    name += ".tmp";
    return name;
}

// Makes a new temporary file `folder` + a fresh name. Returns its handle,
// with its path in `*temp`; INVALID_HANDLE_VALUE with the reason in `*why`.
HANDLE MakeTemp(const std::string &folder, const std::string &base, std::string *temp, std::string *why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = folder + TempName(base);
        HANDLE file = CreateFileA(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            *temp = candidate;
            return file;
        }
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) {
            *why = Reason(GetLastError());
            return INVALID_HANDLE_VALUE;
        }
    }
    *why = "cannot make a temporary file";
    return INVALID_HANDLE_VALUE;
}

// The folder part of `path`, separator included; "" for none.
std::string FolderOf(const std::string &path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? "" : path.substr(0, cut + 1);
}

// Makes the temporary file for `out` in `folder` and opens a stream on it.
// Returns true with out->temp and out->stream set; on failure returns false
// with `why` set and no temporary file left behind.
bool StartTemp(const std::string &folder, const std::string &name, Output *out, std::string *why) {
    HANDLE temp = MakeTemp(folder, name, &out->temp, why);
    if (temp == INVALID_HANDLE_VALUE) return false;
    out->stream = StreamFor(temp, why);
    if (out->stream == nullptr) {
        DeleteFileA(out->temp.c_str());
        out->temp.clear();
        return false;
    }
    return true;
}

} // namespace

bool OpenOutput(const char *path, Output *out, std::string *why) {
    *out = Output{};
    out->target = path;
    // What is there: nothing, a file on disk (a link is followed to it), or
    // a device or pipe, which is written in place.
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        out->existed = true;
        if (GetFileType(file) != FILE_TYPE_DISK) {
            out->stream = StreamFor(file, why);
            return out->stream != nullptr;
        }
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            char final[MAX_PATH * 2] = {};
            const DWORD n = GetFinalPathNameByHandleA(file, final, sizeof final, FILE_NAME_NORMALIZED);
            if (n > 0 && n < sizeof final) out->target = final;
        }
        CloseHandle(file);
    } else {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            *why = "Is a folder";
            return false;
        }
        if (error != ERROR_FILE_NOT_FOUND) {
            *why = Reason(error);
            return false;
        }
    }
    const std::string folder = FolderOf(out->target);
    return StartTemp(folder, out->target.substr(folder.size()), out, why);
}

bool CommitOutput(Output *out, std::string *why) {
    const bool flushed = std::fflush(out->stream) == 0;
    const bool closed = std::fclose(out->stream) == 0;
    out->stream = nullptr;
    if (!flushed || !closed) {
        *why = std::strerror(errno);
        AbandonOutput(out);
        return false;
    }
    if (out->temp.empty()) return true;
    if (!MoveFileExA(out->temp.c_str(), out->target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        *why = Reason(GetLastError());
        AbandonOutput(out);
        return false;
    }
    out->temp.clear();
    return true;
}

void AbandonOutput(Output *out) {
    if (out->stream != nullptr) std::fclose(out->stream);
    out->stream = nullptr;
    if (!out->temp.empty()) DeleteFileA(out->temp.c_str());
    out->temp.clear();
}

bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why) {
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        *why = Reason(GetLastError());
        return false;
    }
    if ((attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *why = "Not a folder";
        return false;
    }
    dir->path = path;
    std::string probe;
    HANDLE test = MakeTemp(InDir(*dir, ""), "varnelo-probe", &probe, why);
    if (test == INVALID_HANDLE_VALUE) return false;
    CloseHandle(test);
    DeleteFileA(probe.c_str());
    return true;
}

void CloseOutputDir(OutputDir *) {}

bool ExistsInDir(const OutputDir &dir, const char *name) {
    return GetFileAttributesA(InDir(dir, name).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why, bool *exists) {
    // CREATE_NEW fails on anything that is already there, links included.
    HANDLE file = CreateFileA(InDir(dir, name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        *exists = error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS;
        *why = Reason(error);
        return nullptr;
    }
    *exists = false;
    return StreamFor(file, why);
}

bool ReplaceInDir(const OutputDir &dir, const char *name, Output *out, std::string *why) {
    *out = Output{};
    out->target = InDir(dir, name);
    out->existed = ExistsInDir(dir, name);
    return StartTemp(InDir(dir, ""), name, out, why);
}

bool RemoveFromDir(const OutputDir &dir, const char *name) { return DeleteFileA(InDir(dir, name).c_str()) != 0; }

} // namespace varnelo::tool::os
