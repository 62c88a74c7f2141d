// The reference host on Windows: LoadLibraryA, a vectored exception handler
// for the debug-print exceptions, and the ANSI file functions.
#include "os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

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
}

bool StderrIsTerminal() { return _isatty(_fileno(stderr)) != 0; }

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

std::FILE *CreateOutput(const char *path, std::string *why) {
    HANDLE file = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = Reason(GetLastError());
        return nullptr;
    }
    return StreamFor(file, why);
}

bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why) {
    if (!CreateDirectoryA(path, nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
        *why = Reason(GetLastError());
        return false;
    }
    const DWORD attributes = GetFileAttributesA(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        *why = attributes == INVALID_FILE_ATTRIBUTES ? Reason(GetLastError()) : "Not a folder";
        return false;
    }
    dir->path = path;
    return true;
}

void CloseOutputDir(OutputDir *) {}

std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why) {
    // CREATE_NEW fails on anything that is already there, links included.
    HANDLE file = CreateFileA(InDir(dir, name).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = Reason(GetLastError());
        return nullptr;
    }
    return StreamFor(file, why);
}

bool RemoveFromDir(const OutputDir &dir, const char *name) { return DeleteFileA(InDir(dir, name).c_str()) != 0; }

} // namespace varnelo::tool::os
