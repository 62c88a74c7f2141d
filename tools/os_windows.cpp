// The reference host on Windows: LoadLibraryW, a vectored exception handler
// for the debug-print exceptions, and the wide file functions. The tool's
// paths are UTF-8; each is turned into UTF-16 at the call (in the long
// form, \\?\, when it is too long for the plain one). Files are made and looked at
// through handles: a folder that receives files is held open (and so cannot
// be renamed or removed meanwhile) and its entries are opened relative to
// that handle (NtCreateFile), with FILE_OPEN_REPARSE_POINT wherever a
// reparse point is to be seen rather than followed.
#include "os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>
#include <winternl.h>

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

// The longest path the wide functions take, in UTF-16 units.
constexpr size_t kWideMax = 32767;

// The plain forms of a path stop short of MAX_PATH (CreateDirectoryW at
// MAX_PATH - 12); from there on a path takes the \\?\ form.
constexpr size_t kLongPathFrom = MAX_PATH - 12;

// The UTF-16 form of the UTF-8 `path`. One of kLongPathFrom units or more is
// made absolute (GetFullPathNameW, which also turns '/' into '\' and takes
// out "." and "..") and given the \\?\ form, which has no length limit: "C:\x"
// becomes "\\?\C:\x", "\\server\share" "\\?\UNC\server\share"; a path in
// that form already, or a device's ("\\.\"), stays as it is. Returns true;
// false with the system's code in GetLastError() when `path` is not UTF-8.
bool Wide(const std::string &path, std::wstring *wide) {
    wide->clear();
    if (path.empty()) return true;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()),
                                          nullptr, 0);
    if (units <= 0) return false;
    wide->resize(static_cast<size_t>(units));
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(), static_cast<int>(path.size()), wide->data(),
                        units);
    if (wide->size() < kLongPathFrom || wide->rfind(L"\\\\?\\", 0) == 0 || wide->rfind(L"\\\\.\\", 0) == 0)
        return true;
    const DWORD need = GetFullPathNameW(wide->c_str(), 0, nullptr, nullptr);
    if (need == 0) return true; // the plain form, whose failure then tells
    std::wstring full(need, L'\0');
    const DWORD got = GetFullPathNameW(wide->c_str(), need, full.data(), nullptr);
    if (got == 0 || got >= need) return true;
    full.resize(got);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\')
        *wide = L"\\\\?\\" + full;
    else if (full.rfind(L"\\\\", 0) == 0 && full.size() > 2 && full[2] != L'?' && full[2] != L'.')
        *wide = L"\\\\?\\UNC" + full.substr(1);
    else
        *wide = full;
    return true;
}

// The UTF-8 form of `text`; "" when it cannot be had.
std::string Utf8(const wchar_t *text, size_t units) {
    if (units == 0) return std::string();
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return std::string();
    std::string utf8(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(units), utf8.data(), bytes, nullptr, nullptr);
    return utf8;
}

// The UTF-8 form of a path the system gave (GetFinalPathNameByHandleW), in
// the plain form: without "\\?\", "\\?\UNC\server" as "\\server". Wide
// gives the long form back where the length needs it.
std::string PlainUtf8(const wchar_t *path, size_t units) {
    if (units >= 8 && std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) return "\\" + Utf8(path + 7, units - 7);
    if (units >= 4 && std::wcsncmp(path, L"\\\\?\\", 4) == 0) return Utf8(path + 4, units - 4);
    return Utf8(path, units);
}

// The temporary output file being written, for the console control handler,
// in the form DeleteFileW takes.
wchar_t g_temp_name[kWideMax + 1];
volatile LONG g_temp_set = 0;

void NoteTemp(const std::string &path) {
    InterlockedExchange(&g_temp_set, 0);
    std::wstring wide;
    if (!Wide(path, &wide) || wide.size() > kWideMax) return;
    std::wmemcpy(g_temp_name, wide.c_str(), wide.size() + 1);
    InterlockedExchange(&g_temp_set, 1);
}

void ForgetTemp() { InterlockedExchange(&g_temp_set, 0); }

// Ctrl+C, Ctrl+Break, closing the console, logging off, shutting down: the
// temporary file goes (it is open with FILE_SHARE_DELETE, so it can be
// deleted while the main thread writes it; it disappears once the process
// has ended), then the default handler ends the process.
// The copy of standard input (StdinAsFile), for the handlers.
wchar_t g_spool_name[MAX_PATH + 1];
volatile LONG g_spool_set = 0;

BOOL WINAPI OnConsoleEvent(DWORD) {
    if (g_temp_set) DeleteFileW(g_temp_name);
    if (g_spool_set) DeleteFileW(g_spool_name);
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

HANDLE AsHandle(intptr_t native) { return reinterpret_cast<HANDLE>(native); }

// Opens or creates `name`, one component, inside the folder `dir`:
// NtCreateFile relative to the handle, so that it is that folder whatever
// its path names meanwhile, letter case ignored as the Win32 functions
// ignore it. `disposition` and `options` are NtCreateFile's (FILE_OPEN,
// FILE_CREATE; FILE_OPEN_REPARSE_POINT and the like); the handle is for
// synchronous use. Returns it; INVALID_HANDLE_VALUE with the Win32 code in
// `*error`.
HANDLE OpenAt(HANDLE dir, const char *name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
              DWORD *error) {
    std::wstring wide;
    if (!Wide(name, &wide)) {
        *error = GetLastError();
        return INVALID_HANDLE_VALUE;
    }
    if (wide.empty() || wide.size() > 0x7FFF || wide.find_first_of(L"\\/:") != std::wstring::npos) {
        *error = ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    UNICODE_STRING text;
    text.Buffer = wide.data();
    text.Length = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
    IO_STATUS_BLOCK io{};
    HANDLE file = INVALID_HANDLE_VALUE;
    const NTSTATUS status = NtCreateFile(&file, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                                         nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                         options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (status < 0) {
        *error = RtlNtStatusToDosError(status);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// Removes the entry `name` of the folder `dir` itself (a link, not what it
// leads to). Returns true when it is gone.
bool RemoveAt(HANDLE dir, const char *name) {
    DWORD error = 0;
    HANDLE file = OpenAt(dir, name, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE, &error);
    return file != INVALID_HANDLE_VALUE && CloseHandle(file);
}

// Opens the folder at `path` and holds it: without FILE_SHARE_DELETE, so
// that while the handle lives the folder cannot be renamed, removed or put
// in another's place. Returns the handle; INVALID_HANDLE_VALUE with the
// reason in `*why` ("Not a folder" for something else).
HANDLE HoldFolder(const std::string &path, std::string *why) {
    std::wstring wide;
    if (!Wide(path, &wide)) {
        *why = Reason(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    HANDLE dir = CreateFileW(wide.c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    if (dir == INVALID_HANDLE_VALUE) {
        *why = Reason(GetLastError());
        return INVALID_HANDLE_VALUE;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(dir) != FILE_TYPE_DISK || !GetFileInformationByHandle(dir, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(dir);
        *why = "Not a folder";
        return INVALID_HANDLE_VALUE;
    }
    return dir;
}

} // namespace

const char *PluginFileName() { return "varnelo.dll"; }

void *OpenLibrary(const char *path, std::string *why) {
    std::wstring wide;
    HMODULE library = Wide(path, &wide) ? LoadLibraryW(wide.c_str()) : nullptr;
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
        *path = PlainUtf8(wide, n);
        if (!path->empty()) return true;
    }
    wchar_t folder[MAX_PATH + 1];
    wchar_t name[MAX_PATH + 1];
    if (GetTempPathW(MAX_PATH + 1, folder) == 0 || GetTempFileNameW(folder, L"vst", 0, name) == 0) {
        *why = "cannot make a temporary file for it: " + Reason(GetLastError());
        return false;
    }
    std::wmemcpy(g_spool_name, name, std::wcslen(name) + 1);
    InterlockedExchange(&g_spool_set, 1);
    std::atexit([] {
        if (g_spool_set) DeleteFileW(g_spool_name);
    });
    HANDLE out = CreateFileW(name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, TRUNCATE_EXISTING,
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
        DeleteFileW(name);
        InterlockedExchange(&g_spool_set, 0);
        return false;
    }
    *path = Utf8(name, std::wcslen(name));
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
    std::wstring wide;
    const DWORD attributes = Wide(name, &wide) ? GetFileAttributesW(wide.c_str()) : INVALID_FILE_ATTRIBUTES;
    if (std::strpbrk(name, "\\/:") == nullptr && attributes != INVALID_FILE_ATTRIBUTES &&
        (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::string(".\\") + name;
    return name;
}

std::string ReaderPath(const char *path) {
    std::wstring wide;
    if (std::strlen(path) < MAX_PATH || !Wide(path, &wide)) return path;
    std::wstring shorter(kWideMax + 1, L'\0');
    const DWORD n = GetShortPathNameW(wide.c_str(), shorter.data(), static_cast<DWORD>(shorter.size()));
    if (n == 0 || n > kWideMax) return path;
    const std::string plain = PlainUtf8(shorter.c_str(), n);
    return !plain.empty() && plain.size() < MAX_PATH ? plain : std::string(path);
}

bool HasFolder(const char *path) { return std::strpbrk(path, "\\/:") != nullptr; }

namespace {

// Sets `*why` to "'PATH' is not a regular file (KIND)". Returns false.
bool NotRegular(const char *path, const char *kind, std::string *why, bool *not_regular) {
    *why = std::string("'") + path + "' is not a regular file (" + kind + ")";
    if (not_regular != nullptr) *not_regular = true;
    return false;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The volume serial number and file index of what `file` is open on.
// Returns true with `*info` filled; false for a handle that is no file on a
// disk.
bool HandleIdentity(HANDLE file, BY_HANDLE_FILE_INFORMATION *info) {
    return GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, info) != 0;
}

// The identity (as above) of the file at `path`, links followed. Returns
// true with `*info` filled.
bool FileIdentity(const char *path, BY_HANDLE_FILE_INFORMATION *info) {
    std::wstring wide;
    if (!Wide(path, &wide)) return false;
    HANDLE file = CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool got = HandleIdentity(file, info);
    CloseHandle(file);
    return got;
}

bool SameIdentity(const BY_HANDLE_FILE_INFORMATION &a, const BY_HANDLE_FILE_INFORMATION &b) {
    return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
           a.nFileIndexLow == b.nFileIndexLow;
}

} // namespace

bool CanOpenForReading(const char *path, std::string *why, bool *not_regular) {
    if (not_regular != nullptr) *not_regular = false;
    std::wstring wide;
    if (!Wide(path, &wide)) {
        *why = Reason(GetLastError());
        return false;
    }
    // The library's own share mode: a file that is open for writing
    // elsewhere cannot be opened, here or there.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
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
    return FileIdentity(a, &ia) && FileIdentity(b, &ib) && SameIdentity(ia, ib);
}

namespace {

// A name for a temporary file beside `base`: ".base.PID-N-TICKS.tmp", with
// at most 200 bytes of `base`, cut between two characters.
std::string TempName(const std::string &base) {
    static unsigned counter = 0;
    size_t keep = base.size() < 200 ? base.size() : 200;
    while (keep > 0 && keep < base.size() && (static_cast<unsigned char>(base[keep]) & 0xC0) == 0x80) --keep;
    std::string name = ".";
    name.append(base, 0, keep);
    name += '.';
    name += std::to_string(GetCurrentProcessId());
    name += '-';
    name += std::to_string(++counter);
    name += '-';
    name += std::to_string(GetTickCount());
    name += ".tmp";
    return name;
}

// The last component of `path`.
std::string NameOf(const std::string &path) {
    const size_t cut = path.find_last_of("\\/:");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Makes a new temporary file beside `base` in the held folder `dir`, whose
// path is `folder` (ending in a separator, or empty for the current one).
// Returns its handle, with its path in `*temp`; INVALID_HANDLE_VALUE with
// the reason in `*why`.
HANDLE MakeTemp(HANDLE dir, const std::string &folder, const std::string &base, std::string *temp,
                std::string *why) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string name = TempName(base);
        // FILE_SHARE_DELETE: the console control handler's thread deletes
        // it while it is open. The handler knows of the name before the
        // file exists, so that no moment passes with a file it does not
        // know of; the name is fresh, so no one else's file has it.
        NoteTemp(folder + name);
        DWORD error = 0;
        HANDLE file = OpenAt(dir, name.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error);
        if (file != INVALID_HANDLE_VALUE) {
            *temp = folder + name;
            return file;
        }
        ForgetTemp();
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) {
            *why = Reason(error);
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

// Makes the temporary file for `out` in the held folder out->dir (whose path
// is `folder`) and opens a stream on it. Returns true with out->temp and
// out->stream set; on failure returns false with `why` set and no temporary
// file left behind (the folder is still held).
bool StartTemp(const std::string &folder, const std::string &name, Output *out, std::string *why) {
    HANDLE temp = MakeTemp(AsHandle(out->dir), folder, name, &out->temp, why);
    if (temp == INVALID_HANDLE_VALUE) return false;
    out->stream = StreamFor(temp, why);
    if (out->stream == nullptr) {
        RemoveAt(AsHandle(out->dir), NameOf(out->temp).c_str());
        ForgetTemp();
        out->temp.clear();
        return false;
    }
    return true;
}

// Lets go of the folder that `out` holds.
void LetGoOfFolder(Output *out) {
    if (out->dir != -1) CloseHandle(AsHandle(out->dir));
    out->dir = -1;
}

// What a handle that is not on a disk file is, for messages.
const char *KindOf(HANDLE file) { return GetFileType(file) == FILE_TYPE_PIPE ? "a FIFO" : "a character device"; }

} // namespace

bool OpenOutput(const char *path, Output *out, std::string *why) {
    *out = Output{};
    out->target = path;
    std::wstring wide;
    if (!Wide(path, &wide)) {
        *why = Reason(GetLastError());
        return false;
    }
    // What is at the name itself, a reparse point seen and not followed: the
    // handle is the one written to when it is a device or a pipe.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        out->existed = true;
        if (GetFileType(file) != FILE_TYPE_DISK) {
            out->stream = StreamFor(file, why);
            return out->stream != nullptr;
        }
        FILE_ATTRIBUTE_TAG_INFO tag{};
        const bool told = GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) != 0;
        const DWORD error = GetLastError();
        CloseHandle(file);
        if (!told) {
            *why = Reason(error);
            return false;
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            // A link: followed once, to a regular file only, whose final
            // path is then the target. One that leads nowhere is replaced
            // itself; one to a folder, a device or a pipe is refused, never
            // written through.
            HANDLE to = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
            if (to == INVALID_HANDLE_VALUE) {
                const DWORD failed = GetLastError();
                if (failed != ERROR_FILE_NOT_FOUND && failed != ERROR_PATH_NOT_FOUND) {
                    *why = Reason(failed);
                    return false;
                }
                out->existed = false;
            } else {
                BY_HANDLE_FILE_INFORMATION info{};
                const bool disk = HandleIdentity(to, &info);
                if (!disk || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
                    const char *kind = !disk ? KindOf(to) : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                                                                ? "a folder"
                                                                : "a character device";
                    CloseHandle(to);
                    *why = std::string("'") + path + "' is a link to something that is not a regular file (" + kind +
                           "): it is not written through";
                    return false;
                }
                static wchar_t final[kWideMax + 1];
                const DWORD n = GetFinalPathNameByHandleW(to, final, kWideMax + 1, FILE_NAME_NORMALIZED);
                const DWORD failed = GetLastError();
                CloseHandle(to);
                if (n == 0 || n > kWideMax) {
                    *why = Reason(n == 0 ? failed : ERROR_FILENAME_EXCED_RANGE);
                    return false;
                }
                out->target = PlainUtf8(final, n);
            }
        }
    } else {
        const DWORD error = GetLastError();
        HANDLE look = CreateFileW(wide.c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        BY_HANDLE_FILE_INFORMATION info{};
        const bool folder = look != INVALID_HANDLE_VALUE && HandleIdentity(look, &info) &&
                            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (look != INVALID_HANDLE_VALUE) CloseHandle(look);
        if (folder) {
            *why = "Is a folder";
            return false;
        }
        if (error != ERROR_FILE_NOT_FOUND) {
            *why = Reason(error);
            return false;
        }
    }
    // The target's folder is held from here to the publish, and the
    // temporary file made inside it.
    const std::string folder = FolderOf(out->target);
    const HANDLE dir = HoldFolder(folder.empty() ? std::string(".") : folder, why);
    if (dir == INVALID_HANDLE_VALUE) return false;
    out->dir = reinterpret_cast<intptr_t>(dir);
    if (StartTemp(folder, out->target.substr(folder.size()), out, why)) return true;
    LetGoOfFolder(out);
    return false;
}

bool CommitOutput(Output *out, std::string *why) {
    bool written = std::fflush(out->stream) == 0;
    DWORD error = written ? 0 : ERROR_WRITE_FAULT;
    // A file that replaces another reaches the disk before the rename, so
    // that after a crash or a power loss the old bytes or the new ones are
    // there; a new file is not waited for.
    if (written && !out->temp.empty() && out->existed &&
        !FlushFileBuffers(reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out->stream))))) {
        written = false;
        error = GetLastError();
    }
    const bool closed = std::fclose(out->stream) == 0;
    out->stream = nullptr;
    if (!written || !closed) {
        *why = error != 0 && error != ERROR_WRITE_FAULT ? Reason(error) : std::strerror(errno);
        AbandonOutput(out);
        return false;
    }
    if (out->temp.empty()) return true;
    std::wstring from, to;
    if (!Wide(out->temp, &from) || !Wide(out->target, &to)) {
        *why = Reason(GetLastError());
        AbandonOutput(out);
        return false;
    }
    // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name;
    // with it, a link that took the name is replaced, not followed.
    const DWORD flags = out->keep_existing ? MOVEFILE_WRITE_THROUGH : MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH;
    if (!MoveFileExW(from.c_str(), to.c_str(), flags)) {
        const DWORD failed = GetLastError();
        out->name_taken = out->keep_existing && (failed == ERROR_ALREADY_EXISTS || failed == ERROR_FILE_EXISTS);
        *why = Reason(failed);
        AbandonOutput(out);
        return false;
    }
    ForgetTemp();
    out->temp.clear();
    LetGoOfFolder(out);
    return true;
}

void AbandonOutput(Output *out) {
    if (out->stream != nullptr) std::fclose(out->stream);
    out->stream = nullptr;
    if (!out->temp.empty() && out->dir != -1) RemoveAt(AsHandle(out->dir), NameOf(out->temp).c_str());
    ForgetTemp();
    out->temp.clear();
    LetGoOfFolder(out);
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
        std::wstring wide;
        if (!Wide(part, &wide)) {
            *why = "cannot make '" + part + "': " + Reason(GetLastError());
            return false;
        }
        if (CreateDirectoryW(wide.c_str(), nullptr)) continue;
        const DWORD error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide.c_str());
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
    const HANDLE held = HoldFolder(path, why);
    if (held == INVALID_HANDLE_VALUE) return false;
    std::string probe;
    HANDLE test = MakeTemp(held, "", "varnelo-probe", &probe, why);
    if (test == INVALID_HANDLE_VALUE) {
        CloseHandle(held);
        return false;
    }
    CloseHandle(test);
    RemoveAt(held, probe.c_str());
    ForgetTemp();
    dir->path = path;
    dir->native = reinterpret_cast<intptr_t>(held);
    return true;
}

void CloseOutputDir(OutputDir *dir) {
    if (dir->native != -1) CloseHandle(AsHandle(dir->native));
    dir->native = -1;
}

bool ExistsInDir(const OutputDir &dir, const char *name) {
    DWORD error = 0;
    HANDLE file = OpenAt(AsHandle(dir.native), name, 0, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &error);
    if (file == INVALID_HANDLE_VALUE)
        return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION; // something is there
    CloseHandle(file);
    return true;
}

std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why, bool *exists) {
    // FILE_CREATE fails on anything that is already there, links included.
    DWORD error = 0;
    HANDLE file = OpenAt(AsHandle(dir.native), name, GENERIC_WRITE, FILE_SHARE_READ, FILE_CREATE,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &error);
    if (file == INVALID_HANDLE_VALUE) {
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
    // The output holds the folder with a handle of its own.
    HANDLE held = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), AsHandle(dir.native), GetCurrentProcess(), &held, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        *why = Reason(GetLastError());
        return false;
    }
    out->dir = reinterpret_cast<intptr_t>(held);
    if (StartTemp(InDir(dir, ""), name, out, why)) return true;
    LetGoOfFolder(out);
    return false;
}

bool RemoveFromDir(const OutputDir &dir, const char *name) { return RemoveAt(AsHandle(dir.native), name); }

bool SameFileInDir(const char *path, const OutputDir &dir, const char *name) {
    // A link in DIR is replaced, not followed: what counts is the entry itself.
    BY_HANDLE_FILE_INFORMATION ia = {}, ib = {};
    if (!FileIdentity(path, &ia)) return false;
    DWORD error = 0;
    HANDLE file = OpenAt(AsHandle(dir.native), name, 0, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &error);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool got = HandleIdentity(file, &ib);
    CloseHandle(file);
    return got && SameIdentity(ia, ib);
}

} // namespace varnelo::tool::os
