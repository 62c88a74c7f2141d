// The reference host on Windows: LoadLibraryW, a vectored exception handler
// for the debug-print exceptions, and the wide file functions. The tool's
// paths are UTF-8; each is turned into UTF-16 at the call (in the long
// form, \\?\, when it is too long for the plain one). The files it writes
// are the archive library's output layer's (os_output.cpp).
#include "os.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "progress.h"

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
    if (units >= 8 && std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        std::string plain = Utf8(path + 7, units - 7);
        plain.insert(plain.begin(), '\\');
        return plain;
    }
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

// The progress bar, for the handler: whether one is live, the characters
// its line shows, and the line that an interrupt prints ("PROGRAM:
// interrupted\n"; none while its length is 0).
volatile LONG g_bar_live = 0;
volatile LONG g_bar_drawn = 0;
constexpr size_t kWipeMost = 4096;
char g_spaces[kWipeMost];
char g_interrupted[128];
volatile LONG g_interrupted_length = 0;

void NoteBar(bool live, size_t drawn) {
    InterlockedExchange(&g_bar_drawn, static_cast<LONG>(drawn < kWipeMost ? drawn : kWipeMost));
    InterlockedExchange(&g_bar_live, live ? 1 : 0);
}

// Writes `length` bytes to standard error's handle.
void PutStderr(const char *data, size_t length) {
    const HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    while (length > 0) {
        DWORD n = 0;
        if (!WriteFile(err, data, static_cast<DWORD>(length), &n, nullptr) || n == 0) return;
        data += n;
        length -= n;
    }
}

BOOL WINAPI OnConsoleEvent(DWORD) {
    if (g_temp_set) DeleteFileW(g_temp_name);
    if (g_spool_set) DeleteFileW(g_spool_name);
    if (g_bar_live && g_interrupted_length > 0) {
        const auto drawn = static_cast<size_t>(g_bar_drawn);
        if (drawn > 0) {
            PutStderr("\r", 1);
            PutStderr(g_spaces, drawn);
            PutStderr("\r", 1);
        }
        PutStderr(g_interrupted, static_cast<size_t>(g_interrupted_length));
    }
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

void RemoveTempOnSignals() {
    SetConsoleCtrlHandler(OnConsoleEvent, TRUE);
    // The output layer tells of each temporary file before it makes it.
    varnelo_output_watch_temp(
        [](void *, const char *temp) {
            if (temp == nullptr) ForgetTemp();
            else NoteTemp(temp);
        },
        nullptr);
}

void SayInterrupted(const char *program) {
    InterlockedExchange(&g_interrupted_length, 0);
    std::memset(g_spaces, ' ', sizeof g_spaces);
    const int n = std::snprintf(g_interrupted, sizeof g_interrupted, "%s: interrupted\n", program);
    if (n > 0 && static_cast<size_t>(n) < sizeof g_interrupted) InterlockedExchange(&g_interrupted_length, n);
    WatchBars(&NoteBar);
}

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

bool AsksForHelp(const char *arg) { return std::strcmp(arg, "/?") == 0; }

bool StdoutPipeClosed(int error) {
    const DWORD last = GetLastError();
    if (GetFileType(GetStdHandle(STD_OUTPUT_HANDLE)) != FILE_TYPE_PIPE) return false;
    return error == EPIPE || error == EINVAL || last == ERROR_NO_DATA || last == ERROR_BROKEN_PIPE;
}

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

std::FILE *ReopenStream(std::FILE *stream) {
    HANDLE own = INVALID_HANDLE_VALUE;
    if (!DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(stream))),
                         GetCurrentProcess(), &own, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return nullptr;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(own), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(own);
        return nullptr;
    }
    std::FILE *reopened = _fdopen(fd, "wb");
    if (reopened == nullptr) _close(fd);
    return reopened;
}

namespace {

// 100-nanosecond ticks from 1601 to 1970.
constexpr int64_t kTicksTo1970 = 116444736000000000;

// A file time as nanoseconds since 1970.
int64_t MtimeNs(const FILETIME &time) {
    const auto ticks =
        static_cast<int64_t>((static_cast<uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - kTicksTo1970) * 100;
}

// The facts of the file open at `file`, whose attributes and reparse tag
// the caller has; `follow` false: a symbolic link or junction is kLink.
bool HandleFacts(HANDLE file, bool follow, FileFacts *facts) {
    // A pipe or a device (as Wine shows a FIFO or a device node of its
    // drives) has no file information: it is kOther, whose size and time
    // the caller takes from the folder's entry.
    if (GetFileType(file) != FILE_TYPE_DISK) {
        *facts = FileFacts();
        return true;
    }
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!GetFileInformationByHandle(file, &info)) return false;
    *facts = FileFacts();
    FILE_ATTRIBUTE_TAG_INFO tag = {};
    const bool reparse = (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
                         GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag) &&
                         (tag.ReparseTag == IO_REPARSE_TAG_SYMLINK || tag.ReparseTag == IO_REPARSE_TAG_MOUNT_POINT);
    if (!follow && reparse) facts->kind = FileFacts::Kind::kLink;
    else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) facts->kind = FileFacts::Kind::kFolder;
    else facts->kind = FileFacts::Kind::kRegular;
    facts->size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    facts->mtime_ns = MtimeNs(info.ftLastWriteTime);
    facts->device = info.dwVolumeSerialNumber;
    facts->inode = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    return true;
}

// The flag that StopOnInterrupts set, for the console handler, and whether
// an interrupt has set it already.
std::atomic<bool> *g_stop = nullptr;
volatile LONG g_stopped = 0;

// Ctrl+C and Ctrl+Break set the flag, the first time; any other event, and
// the next one, go on to the handlers before (the process ends).
BOOL WINAPI OnStopEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
    if (InterlockedExchange(&g_stopped, 1) != 0 || g_stop == nullptr) return FALSE;
    g_stop->store(true);
    return TRUE;
}

} // namespace

bool LookAt(const std::string &path, bool follow, FileFacts *facts, std::string *why, bool *missing) {
    if (missing != nullptr) *missing = false;
    std::wstring wide;
    if (!Wide(path, &wide)) {
        *why = Reason(GetLastError());
        return false;
    }
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    HANDLE file = CreateFileW(wide.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (missing != nullptr) *missing = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
        *why = Reason(error);
        return false;
    }
    const bool told = HandleFacts(file, follow, facts);
    const DWORD error = GetLastError();
    CloseHandle(file);
    if (!told) *why = Reason(error);
    if (told && facts->kind == FileFacts::Kind::kOther) {
        WIN32_FIND_DATAW entry = {};
        HANDLE search = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &entry, FindExSearchNameMatch, nullptr, 0);
        if (search != INVALID_HANDLE_VALUE) {
            FindClose(search);
            facts->size = (static_cast<uint64_t>(entry.nFileSizeHigh) << 32) | entry.nFileSizeLow;
            facts->mtime_ns = MtimeNs(entry.ftLastWriteTime);
        }
    }
    return told;
}

bool ListFolder(const std::string &path, std::vector<std::string> *names, std::string *why) {
    names->clear();
    std::wstring wide;
    if (!Wide(JoinPath(path, "*"), &wide)) {
        *why = Reason(GetLastError());
        return false;
    }
    WIN32_FIND_DATAW found = {};
    HANDLE search = FindFirstFileExW(wide.c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                     FIND_FIRST_EX_LARGE_FETCH);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND) return true; // nothing in it, not even "."
        *why = Reason(error);
        return false;
    }
    DWORD error = 0;
    do {
        const std::wstring name = found.cFileName;
        if (name == L"." || name == L"..") continue;
        names->push_back(Utf8(name.c_str(), name.size()));
    } while (FindNextFileW(search, &found));
    error = GetLastError();
    FindClose(search);
    if (error != ERROR_NO_MORE_FILES) {
        *why = Reason(error);
        return false;
    }
    return true;
}

bool AbsolutePath(const std::string &path, std::string *absolute, std::string *why) {
    std::wstring wide;
    if (!Wide(path.empty() ? std::string(".") : path, &wide)) {
        *why = Reason(GetLastError());
        return false;
    }
    const DWORD need = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    std::wstring full(need + 1, L'\0');
    const DWORD got = need == 0 ? 0 : GetFullPathNameW(wide.c_str(), need + 1, full.data(), nullptr);
    if (got == 0 || got > need) {
        *why = Reason(GetLastError());
        return false;
    }
    *absolute = PlainUtf8(full.c_str(), got);
    // A trailing separator goes, but a drive's root keeps its own ("C:\").
    while (absolute->size() > 3 && (absolute->back() == '\\' || absolute->back() == '/')) absolute->pop_back();
    return true;
}

std::string JoinPath(const std::string &folder, const std::string &name) {
    std::string joined = folder;
    if (joined.empty() || (joined.back() != '\\' && joined.back() != '/' && joined.back() != ':')) joined += '\\';
    joined += name;
    return joined;
}

bool ReadWholeFile(const std::string &path, uint8_t *buffer, size_t size,
                   const std::function<bool(const uint8_t *data, size_t n)> &piece, std::string *why) {
    std::wstring wide;
    if (!Wide(path, &wide)) {
        *why = Reason(GetLastError());
        return false;
    }
    // The archive library's own share mode, as CanOpenForReading.
    HANDLE file = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        *why = Reason(GetLastError());
        return false;
    }
    if (GetFileType(file) != FILE_TYPE_DISK) {
        CloseHandle(file);
        *why = "it is not a regular file";
        return false;
    }
    const DWORD most = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    bool done = false;
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, most, &got, nullptr)) {
            *why = Reason(GetLastError());
            break;
        }
        if (got == 0) {
            done = true;
            break;
        }
        if (!piece(buffer, got)) {
            why->clear();
            break;
        }
    }
    CloseHandle(file);
    return done;
}

void StopOnInterrupts(std::atomic<bool> *stop) {
    g_stop = stop;
    SetConsoleCtrlHandler(OnStopEvent, TRUE);
}

bool SamePathText(const std::string &a, const std::string &b) {
    if (a == b) return true;
    std::wstring wide_a, wide_b;
    if (!Wide(a, &wide_a) || !Wide(b, &wide_b)) return false;
    return CompareStringOrdinal(wide_a.c_str(), static_cast<int>(wide_a.size()), wide_b.c_str(),
                                static_cast<int>(wide_b.size()), TRUE) == CSTR_EQUAL;
}

std::string DatabaseName(const std::string &path, const char **vfs) {
    *vfs = nullptr;
    std::wstring wide;
    if (!Wide(path, &wide) || wide.rfind(L"\\\\?\\", 0) != 0) return path;
    *vfs = "win32-longpath";
    return Utf8(wide.c_str(), wide.size());
}

} // namespace varnelo::tool::os
