// The reference host on Windows: LoadLibraryA, a vectored exception handler
// for the debug-print exceptions, and the ANSI file functions.
#include "os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace varnelo::tool::os {
namespace {

constexpr DWORD kDebugPrint = 0x40010006;     // DBG_PRINTEXCEPTION_C
constexpr DWORD kDebugPrintWide = 0x4001000A; // DBG_PRINTEXCEPTION_WIDE_C

ListenerFn g_listener = nullptr;
void *g_handler = nullptr;

// The temporary output file being written, for the console control handler.
char g_temp_name[MAX_PATH * 4];
volatile LONG g_temp_set = 0;

void NoteTemp(const std::string &path) {
    InterlockedExchange(&g_temp_set, 0);
    if (path.size() >= sizeof g_temp_name) return;
    std::memcpy(g_temp_name, path.c_str(), path.size() + 1);
    InterlockedExchange(&g_temp_set, 1);
}

void ForgetTemp() { InterlockedExchange(&g_temp_set, 0); }

// Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down: the
// temporary file goes (it is open with FILE_SHARE_DELETE, so it can be
// deleted while the main thread writes it; it disappears once the process
// has ended), then the default handler ends the process.
// The copy of standard input (StdinAsFile), for the handlers.
char g_spool_name[MAX_PATH * 4];
volatile LONG g_spool_set = 0;

BOOL WINAPI OnConsoleEvent(DWORD) {
    if (g_temp_set) DeleteFileA(g_temp_name);
    if (g_spool_set) DeleteFileA(g_spool_name);
    return FALSE;
}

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

void RemoveTempOnSignals() { SetConsoleCtrlHandler(OnConsoleEvent, TRUE); }

bool LocaleIsUtf8() { return true; }

void WatchTempFile(const char *path) {
    if (path == nullptr) ForgetTemp();
    else NoteTemp(path);
}

bool StdinAsFile(std::string *path, std::string *why) {
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        *why = "there is none";
        return false;
    }
    // A file is read in place by its own path (in UTF-8, as the tool's paths
    // are); one whose path cannot be had is copied as a pipe is.
    static wchar_t wide[32768];
    const DWORD n = GetFileType(in) == FILE_TYPE_DISK
                        ? GetFinalPathNameByHandleW(in, wide, sizeof wide / sizeof wide[0], FILE_NAME_NORMALIZED)
                        : 0;
    if (n > 0 && n < sizeof wide / sizeof wide[0]) {
        const wchar_t *start = wide;
        if (std::wcsncmp(start, L"\\\\?\\UNC\\", 8) == 0) {
            start += 6;
            wide[6] = L'\\'; // \\?\UNC\server\share -> \\server\share
        } else if (std::wcsncmp(start, L"\\\\?\\", 4) == 0) {
            start += 4;
        }
        const int bytes = WideCharToMultiByte(CP_UTF8, 0, start, -1, nullptr, 0, nullptr, nullptr);
        std::string utf8(static_cast<size_t>(bytes > 0 ? bytes : 1), '\0');
        if (bytes <= 0 || WideCharToMultiByte(CP_UTF8, 0, start, -1, utf8.data(), bytes, nullptr, nullptr) != bytes) {
            *why = Reason(GetLastError());
            return false;
        }
        utf8.resize(static_cast<size_t>(bytes - 1));
        *path = utf8;
        return true;
    }
    char folder[MAX_PATH + 1];
    char name[MAX_PATH + 1];
    if (GetTempPathA(sizeof folder, folder) == 0 || GetTempFileNameA(folder, "vst", 0, name) == 0) {
        *why = "cannot make a temporary file for it: " + Reason(GetLastError());
        return false;
    }
    std::memcpy(g_spool_name, name, std::strlen(name) + 1);
    InterlockedExchange(&g_spool_set, 1);
    std::atexit([] {
        if (g_spool_set) DeleteFileA(g_spool_name);
    });
    HANDLE out = CreateFileA(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
                             FILE_ATTRIBUTE_TEMPORARY, nullptr);
    bool ok = out != INVALID_HANDLE_VALUE;
    DWORD error = ok ? 0 : GetLastError();
    static char chunk[1 << 16];
    while (ok) {
        DWORD got = 0;
        if (!ReadFile(in, chunk, sizeof chunk, &got, nullptr)) {
            error = GetLastError();
            ok = error == ERROR_BROKEN_PIPE; // the writer has closed the pipe: its end
            if (ok) error = 0;
            break;
        }
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out, chunk, got, &put, nullptr) || put != got) {
            error = GetLastError();
            ok = false;
        }
    }
    if (out != INVALID_HANDLE_VALUE && !CloseHandle(out) && ok) {
        error = GetLastError();
        ok = false;
    }
    if (!ok) {
        *why = Reason(error);
        DeleteFileA(name);
        InterlockedExchange(&g_spool_set, 0);
        return false;
    }
    *path = name;
    return true;
}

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

bool HasFolder(const char *path) { return std::strpbrk(path, "\\/:") != nullptr; }

namespace {

// Sets `*why` to "'PATH' is not a regular file (KIND)". Returns false.
bool NotRegular(const char *path, const char *kind, std::string *why, bool *not_regular) {
    *why = std::string("'") + path + "' is not a regular file (" + kind + ")";
    if (not_regular != nullptr) *not_regular = true;
    return false;
}

// The volume serial number and file index of the file at `path`, links
// followed. Returns true with `*info` filled.
bool FileIdentity(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    HANDLE file = CreateFileA(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const BOOL got = GetFileInformationByHandle(file, info);
    CloseHandle(file);
    return got != 0;
}

} // namespace

bool CanOpenForReading(const char *path, std::string *why, bool *not_regular) {
    if (not_regular != nullptr) *not_regular = false;
    // The library's own share mode: a file that is open for writing
    // elsewhere cannot be opened, here or there.
    HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(path);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return NotRegular(path, "a folder", why, not_regular);
        *why = Reason(error);
        return false;
    }
    const DWORD type = GetFileType(file);
    CloseHandle(file);
    if (type == FILE_TYPE_PIPE) return NotRegular(path, "a FIFO", why, not_regular);
    if (type != FILE_TYPE_DISK) return NotRegular(path, "a character device", why, not_regular);
    return true;
}

bool SameFile(const char *a, const char *b) {
    BY_HANDLE_FILE_INFORMATION ia = {}, ib = {};
    return FileIdentity(a, &ia) && FileIdentity(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
           ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
}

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
        // FILE_SHARE_DELETE: the console control handler's thread deletes
        // it while it is open. The handler knows of the name before the
        // file exists, so that no moment passes with a file it does not
        // know of; the name is fresh, so no one else's file has it.
        NoteTemp(candidate);
        HANDLE file = CreateFileA(candidate.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                  CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            *temp = candidate;
            return file;
        }
        ForgetTemp();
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
        ForgetTemp();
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
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
    const DWORD flags = out->keep_existing ? MOVEFILE_WRITE_THROUGH : MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExA(out->temp.c_str(), out->target.c_str(), flags)) {
        const DWORD error = GetLastError();
        out->name_taken = out->keep_existing && (error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS);
        *why = Reason(error);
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
    if (!out->temp.empty()) DeleteFileA(out->temp.c_str());
    ForgetTemp();
    out->temp.clear();
}

bool MakeFolders(const char *path, std::string *why) {
    const std::string full = path;
    auto separator = [](char ch) { return ch == '/' || ch == '\\'; };
    // Every prefix that ends before a separator (and the whole path),
    // shortest first, past a drive ("C:") or a share's name.
    for (size_t at = 1; at <= full.size(); ++at) {
        if (at < full.size() && !separator(full[at])) continue;
        if (separator(full[at - 1]) || full[at - 1] == ':') continue;
        const std::string part = full.substr(0, at);
        if (CreateDirectoryA(part.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesA(part.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) continue;
        if (error == ERROR_ACCESS_DENIED && attributes == INVALID_FILE_ATTRIBUTES && part.rfind("\\\\", 0) == 0)
            continue; // a share's name, which cannot be made or listed as a folder
        *why = "cannot make '" + part + "': " +
               (error == ERROR_ALREADY_EXISTS ? std::string("Not a folder") : Reason(error));
        return false;
    }
    return true;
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
    ForgetTemp();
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

bool ReplaceInDir(const OutputDir &dir, const char *name, Output *out, std::string *why, bool keep_existing) {
    *out = Output{};
    out->target = InDir(dir, name);
    out->existed = ExistsInDir(dir, name);
    out->keep_existing = keep_existing;
    return StartTemp(InDir(dir, ""), name, out, why);
}

bool RemoveFromDir(const OutputDir &dir, const char *name) { return DeleteFileA(InDir(dir, name).c_str()) != 0; }

bool SameFileInDir(const char *path, const OutputDir &dir, const char *name) {
    // A link in DIR is replaced, not followed: what counts is the entry itself.
    BY_HANDLE_FILE_INFORMATION ia = {}, ib = {};
    if (!FileIdentity(path, &ia)) return false;
    HANDLE file = CreateFileA(InDir(dir, name).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
                              nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const BOOL got = GetFileInformationByHandle(file, &ib);
    CloseHandle(file);
    return got && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

} // namespace varnelo::tool::os
