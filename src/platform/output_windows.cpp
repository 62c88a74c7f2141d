// Windows backend of the output layer (output.h). Paths are UTF-8, turned
// into UTF-16 for the W functions (in the \\?\ form past the plain length,
// WidePath). The folder of a target is opened once and held without
// FILE_SHARE_DELETE, so that while an output lives the folder cannot be
// renamed, removed or put in another's place; the target's final part and
// the temporary file are opened relative to that handle (NtCreateFile with
// the handle as the root), a reparse point seen with FILE_OPEN_REPARSE_POINT
// and only then, by the rules, followed. A temporary file's handle shares
// nothing but deletion while it lives: that is its lock, which a sweep
// meets as a sharing violation.
#include "platform/output.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <io.h>
#include <new>
#include <windows.h>
#include <aclapi.h>
#include <winioctl.h>
#include <winternl.h>

#include "platform/archive_file.h"
#include "platform/platform.h"
#include "platform/wide_path_windows.h"

namespace varnelo::platform {

// A block of text from MemAlloc, with the room it was given.
struct OwnedText {
    char *text = nullptr;
    size_t room = 0;
};

struct OutputFile {
    HANDLE file = INVALID_HANDLE_VALUE; // the temporary file, EXCLUSIVE's file, or the target written in place
    std::FILE *stream = nullptr;        // made on first use; owns `file` from then on
    HANDLE dir = INVALID_HANDLE_VALUE;  // the held folder; none for a target written in place
    OwnedText target;                   // the final name's path (as given, or a followed link's target)
    OwnedText temp;                     // the temporary file's path (as announced); empty in place
    const char *tempname = nullptr;     // its last part, inside `temp`
    uint32_t flags = 0;
    bool inplace = false;
    bool existed = false;
    bool exclusive = false;
    bool failed = false;                // a write failed
    bool finished = false;              // FinishOutputFile done
    HANDLE hold = INVALID_HANDLE_VALUE; // after the finish: a handle that keeps the file held until the publish
    uint64_t written = 0;               // bytes through WriteOutputFile, holes included
    OutputAnnounce announce = nullptr;
    void *context = nullptr;
};

struct OutputFolder {
    HANDLE dir = INVALID_HANDLE_VALUE;
    OwnedText path; // as given
};

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

VarneloTempListener g_watch = nullptr;
void *g_watch_context = nullptr;
VarneloOutputProbe g_probe = nullptr;
void *g_probe_context = nullptr;

void Probe(const char *step, const char *path) {
    if (g_probe != nullptr) g_probe(g_probe_context, step, path);
}

void FreeText(OwnedText *t) {
    if (t->text != nullptr) MemFree(t->text, t->room);
    t->text = nullptr;
    t->room = 0;
}

// `a` (its first `alen` bytes), then `sep` when not NUL, then `b`, in a new
// block. Returns false when the memory cannot be had.
bool JoinText(const char *a, size_t alen, char sep, const char *b, OwnedText *out) {
    const size_t blen = std::strlen(b);
    out->room = alen + 1 + blen + 1;
    out->text = static_cast<char *>(MemAlloc(out->room));
    if (out->text == nullptr) {
        out->room = 0;
        return false;
    }
    std::memcpy(out->text, a, alen);
    size_t at = alen;
    if (sep != '\0') out->text[at++] = sep;
    std::memcpy(out->text + at, b, blen + 1);
    return true;
}

bool IsSeparator(char ch) { return ch == '\\' || ch == '/'; }

// The length of `path`'s folder part, its separator (or a drive's ':')
// included; 0 when it has none.
size_t FolderLength(const char *path) {
    size_t folder = 0;
    for (size_t i = 0; path[i] != '\0'; ++i)
        if (IsSeparator(path[i]) || path[i] == ':') folder = i + 1;
    return folder;
}

// The archive library's sentence for `code` (SystemMessage()), with the C
// library's words also for the two errors that only outputs meet: a folder
// part that is not a folder and a name too long.
void SystemText(DWORD code, char *buffer, size_t size) {
    const int c_error = code == ERROR_DIRECTORY             ? ENOTDIR
                        : code == ERROR_FILENAME_EXCED_RANGE ? ENAMETOOLONG
                                                             : 0;
    if (c_error != 0) {
        std::snprintf(buffer, size, "%s", std::strerror(c_error));
        return;
    }
    SystemMessage(static_cast<int32_t>(code), buffer, size);
}

// Fills `*error` (when not null) with `status`, `code` and the system's
// text for `code`. Returns false.
bool FailSystem(VarneloOutputError *error, int32_t status, DWORD code) {
    if (error == nullptr) return false;
    error->status = status;
    error->syserror = static_cast<int32_t>(code);
    SystemText(code, error->reason, sizeof error->reason);
    return false;
}

// Fills `*error` with `status`, `code` and the reason `format` makes.
// Returns false.
bool FailSaying(VarneloOutputError *error, int32_t status, DWORD code, const char *format, ...) {
    if (error == nullptr) return false;
    error->status = status;
    error->syserror = static_cast<int32_t>(code);
    va_list args;
    va_start(args, format);
    std::vsnprintf(error->reason, sizeof error->reason, format, args);
    va_end(args);
    return false;
}

// The text of a C library error as the reason.
bool FailErrno(VarneloOutputError *error, int32_t status, int c_error) {
    return FailSaying(error, status, 0, "%s", std::strerror(c_error));
}

// ntdll.dll's NtCreateFile and RtlNtStatusToDosError, looked up at run time
// (the module is in every process), so that the library links nothing more.
using NtCreateFileFn = NTSTATUS(NTAPI *)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                         ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using StatusToErrorFn = ULONG(NTAPI *)(NTSTATUS);

struct NtCalls {
    NtCreateFileFn create = nullptr;
    StatusToErrorFn to_error = nullptr;
};

// The calls, looked up on each use (every thread finds the same).
NtCalls Nt() {
    NtCalls found;
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    if (ntdll != nullptr) {
        found.create =
            reinterpret_cast<NtCreateFileFn>(reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "NtCreateFile")));
        found.to_error = reinterpret_cast<StatusToErrorFn>(
            reinterpret_cast<void (*)()>(GetProcAddress(ntdll, "RtlNtStatusToDosError")));
    }
    return found;
}

// Opens or creates `name`, one component, inside the folder `dir`:
// NtCreateFile relative to the handle, letter case ignored as the Win32
// functions ignore it, for synchronous use. Returns the handle;
// INVALID_HANDLE_VALUE with the Win32 code in `*code`.
HANDLE OpenAt(HANDLE dir, const char *name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
              DWORD *code) {
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (units <= 1 || units > 0x7FFF) {
        *code = units <= 0 ? GetLastError() : ERROR_INVALID_NAME;
        return INVALID_HANDLE_VALUE;
    }
    const size_t room = static_cast<size_t>(units) * sizeof(wchar_t);
    auto *wide = static_cast<wchar_t *>(MemAlloc(room));
    if (wide == nullptr) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return INVALID_HANDLE_VALUE;
    }
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, wide, units);
    HANDLE file = INVALID_HANDLE_VALUE;
    const NtCalls nt = Nt();
    if (nt.create == nullptr || nt.to_error == nullptr) {
        *code = ERROR_PROC_NOT_FOUND;
    } else if (std::wcspbrk(wide, L"\\/:") != nullptr) {
        *code = ERROR_INVALID_NAME;
    } else {
        UNICODE_STRING text;
        text.Buffer = wide;
        text.Length = static_cast<USHORT>(static_cast<size_t>(units - 1) * sizeof(wchar_t));
        text.MaximumLength = static_cast<USHORT>(room);
        OBJECT_ATTRIBUTES attributes;
        InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, dir, nullptr);
        IO_STATUS_BLOCK io{};
        const NTSTATUS status = nt.create(&file, access | SYNCHRONIZE | FILE_READ_ATTRIBUTES, &attributes, &io,
                                             nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                                             options | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
        if (status < 0) {
            *code = nt.to_error(status);
            file = INVALID_HANDLE_VALUE;
        }
    }
    MemFree(wide, room);
    return file;
}

// Removes the entry `name` of `dir` itself (a link, not what it leads to).
// Returns true when it is gone; false with `*code`.
bool RemoveAt(HANDLE dir, const char *name, DWORD *code) {
    HANDLE file = OpenAt(dir, name, DELETE, kShareAll, FILE_OPEN,
                         FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT | FILE_DELETE_ON_CLOSE, code);
    return file != INVALID_HANDLE_VALUE && CloseHandle(file);
}

// Opens the folder at `path` and holds it (no FILE_SHARE_DELETE). Returns
// the handle; INVALID_HANDLE_VALUE with `*error` (CANNOT_OPEN).
HANDLE HoldFolder(const char *path, VarneloOutputError *error) {
    size_t room = 0;
    DWORD code = 0;
    wchar_t *wide = WidePath(path, &room, &code);
    if (wide == nullptr) {
        FailSystem(error, code == ERROR_NOT_ENOUGH_MEMORY ? VARNELO_ARCHIVE_E_NO_MEMORY : VARNELO_ARCHIVE_E_CANNOT_OPEN,
                   code);
        return INVALID_HANDLE_VALUE;
    }
    HANDLE dir = CreateFileW(wide, FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    code = GetLastError();
    if (dir == INVALID_HANDLE_VALUE) {
        // A file where a folder should be: without its trailing separators
        // the name is there, and no folder.
        size_t end = std::wcslen(wide);
        while (end > 1 && (wide[end - 1] == L'\\' || wide[end - 1] == L'/')) wide[--end] = L'\0';
        const DWORD attributes = code == ERROR_FILE_NOT_FOUND ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(wide);
        MemFree(wide, room);
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
            FailErrno(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENOTDIR);
        else
            FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
        return INVALID_HANDLE_VALUE;
    }
    MemFree(wide, room);
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(dir) != FILE_TYPE_DISK || !GetFileInformationByHandle(dir, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        CloseHandle(dir);
        FailErrno(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, ENOTDIR);
        return INVALID_HANDLE_VALUE;
    }
    return dir;
}

// What a handle on something that is no disk file is, for messages.
const char *KindOfHandle(HANDLE file) {
    return GetFileType(file) == FILE_TYPE_PIPE ? "a FIFO" : "a character device";
}

// True when `path` names a device (NUL, CON, COM1, "\\.\..."), which lives
// in no folder.
bool IsDevicePath(const char *path) {
    if (std::strncmp(path, "\\\\.\\", 4) == 0 || std::strncmp(path, "//./", 4) == 0) return true;
    size_t room = 0;
    DWORD code = 0;
    wchar_t *wide = WidePath(path, &room, &code);
    if (wide == nullptr) return false;
    wchar_t full[16];
    const DWORD n = GetFullPathNameW(wide, 16, full, nullptr);
    MemFree(wide, room);
    return n > 4 && n < 16 && std::wcsncmp(full, L"\\\\.\\", 4) == 0;
}

// The UTF-8 form of a path the system gave, without "\\?\" (and with
// "\\?\UNC\" as "\\"), in a new block. Returns false without memory.
bool PlainUtf8(const wchar_t *path, OwnedText *out) {
    const wchar_t *start = path;
    bool unc = false;
    if (std::wcsncmp(path, L"\\\\?\\UNC\\", 8) == 0) {
        start = path + 8;
        unc = true;
    } else if (std::wcsncmp(path, L"\\\\?\\", 4) == 0) {
        start = path + 4;
    }
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, start, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) return false;
    out->room = static_cast<size_t>(bytes) + 2;
    out->text = static_cast<char *>(MemAlloc(out->room));
    if (out->text == nullptr) {
        out->room = 0;
        return false;
    }
    char *at = out->text;
    if (unc) {
        *at++ = '\\';
        *at++ = '\\';
    }
    WideCharToMultiByte(CP_UTF8, 0, start, -1, at, bytes, nullptr, nullptr);
    return true;
}

// The path of the entry `name` of the held folder `dir`, from the folder's
// own final path (GetFinalPathNameByHandleW, the \\?\ form, no link or
// junction in it), in UTF-16 in a block from MemAlloc of `*room` bytes; the
// folder cannot be renamed while it is held, nor can the folders above it,
// so the path stays the folder's. Null with `*code`.
wchar_t *InHeldFolder(HANDLE dir, const char *name, size_t *room, DWORD *code) {
    const DWORD need = GetFinalPathNameByHandleW(dir, nullptr, 0, FILE_NAME_NORMALIZED);
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, nullptr, 0);
    if (need == 0 || units <= 0) {
        *code = GetLastError();
        return nullptr;
    }
    *room = (static_cast<size_t>(need) + 1 + static_cast<size_t>(units)) * sizeof(wchar_t);
    auto *path = static_cast<wchar_t *>(MemAlloc(*room));
    if (path == nullptr) {
        *code = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    const DWORD got = GetFinalPathNameByHandleW(dir, path, need, FILE_NAME_NORMALIZED);
    if (got == 0 || got >= need) {
        *code = got == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        MemFree(path, *room);
        return nullptr;
    }
    size_t at = got;
    if (at > 0 && path[at - 1] != L'\\') path[at++] = L'\\';
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, name, -1, path + at, units);
    return path;
}

// Tells the announce callback, or when there is none the watch listener,
// of `temp` (or null).
void Announce(const OutputFile *out, const char *temp) {
    if (out->announce != nullptr) out->announce(out->context, temp);
    else if (g_watch != nullptr) g_watch(g_watch_context, temp);
}

// Makes the temporary file for `out` in its held folder, beside the final
// part `base`; `folder`/`folderlen` is the folder's path as given, with its
// separator. Returns true with out->file and out->temp set; false with
// `*error` (WRITE) and nothing made.
bool MakeTemp(OutputFile *out, const char *folder, size_t folderlen, const char *base, VarneloOutputError *error) {
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    unsigned long long number = static_cast<unsigned long long>(now.QuadPart) ^ GetCurrentProcessId();
    const size_t baselen = std::strlen(base);
    out->temp.room = folderlen + baselen + 48;
    out->temp.text = static_cast<char *>(MemAlloc(out->temp.room));
    if (out->temp.text == nullptr) {
        out->temp.room = 0;
        return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    }
    std::memcpy(out->temp.text, folder, folderlen);
    char *name = out->temp.text + folderlen;
    DWORD code = ERROR_FILE_EXISTS;
    for (int attempt = 0; attempt < 100; ++attempt) {
        number = number * 6364136223846793005ull + 1442695040888963407ull;
        std::snprintf(name, out->temp.room - folderlen, ".%s.%lu-%04x.tmp", base,
                      static_cast<unsigned long>(GetCurrentProcessId()), static_cast<unsigned>((number >> 48) & 0xFFFFu));
        Announce(out, out->temp.text);
        // Shares reading and deletion (so that a console handler can remove
        // it), not writing: a sweep, which opens it for writing, meets a
        // sharing violation while it lives.
        HANDLE file = OpenAt(out->dir, name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &code);
        if (file != INVALID_HANDLE_VALUE) {
            DWORD ignored = 0;
            // Holes where the volume has them; elsewhere zeros are written.
            DeviceIoControl(file, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
            out->file = file;
            out->tempname = name;
            return true;
        }
        Announce(out, nullptr);
        if (code != ERROR_FILE_EXISTS && code != ERROR_ALREADY_EXISTS) break;
    }
    FreeText(&out->temp);
    return FailSystem(error, VARNELO_ARCHIVE_E_WRITE, code);
}

void FreeOutput(OutputFile *out) {
    if (out->hold != INVALID_HANDLE_VALUE) CloseHandle(out->hold);
    FreeText(&out->target);
    FreeText(&out->temp);
    if (out->dir != INVALID_HANDLE_VALUE) CloseHandle(out->dir);
    out->~OutputFile();
    MemFree(out, sizeof *out);
}

// Closes the stream or the handle. Returns false when a flush failed.
bool CloseFile(OutputFile *out) {
    bool ok = true;
    if (out->stream != nullptr) {
        ok = std::fclose(out->stream) == 0;
        out->stream = nullptr;
        out->file = INVALID_HANDLE_VALUE;
    } else if (out->file != INVALID_HANDLE_VALUE) {
        ok = CloseHandle(out->file) != 0;
        out->file = INVALID_HANDLE_VALUE;
    }
    return ok;
}

// Removes the temporary file (or EXCLUSIVE's file) and says so.
void RemoveMade(OutputFile *out) {
    if (out->hold != INVALID_HANDLE_VALUE) CloseHandle(out->hold);
    out->hold = INVALID_HANDLE_VALUE;
    if (out->tempname != nullptr && out->dir != INVALID_HANDLE_VALUE) {
        DWORD ignored = 0;
        RemoveAt(out->dir, out->tempname, &ignored);
        Announce(out, nullptr);
    }
    out->tempname = nullptr;
}

// What the walk of an output's path found: the held folder and the final
// part's name in it (for a followed link, its target's), or a device's or
// pipe's handle for writing in place.
struct Plan {
    HANDLE dir = INVALID_HANDLE_VALUE;
    HANDLE inplace = INVALID_HANDLE_VALUE;
    OwnedText target;   // the final name's path
    size_t folderlen = 0; // the length of its folder part in `target`
    bool existed = false;
};

void DropPlan(Plan *plan) {
    if (plan->dir != INVALID_HANDLE_VALUE) CloseHandle(plan->dir);
    if (plan->inplace != INVALID_HANDLE_VALUE) CloseHandle(plan->inplace);
    plan->dir = plan->inplace = INVALID_HANDLE_VALUE;
    FreeText(&plan->target);
}

// Holds the folder of plan->target and looks at its final part. Returns
// true; false with `*error` and the plan dropped.
bool HoldTargetFolder(Plan *plan, VarneloOutputError *error) {
    plan->folderlen = FolderLength(plan->target.text);
    if (plan->folderlen == 0) {
        plan->dir = HoldFolder(".", error);
    } else {
        OwnedText folder;
        if (!JoinText(plan->target.text, plan->folderlen, '\0', "", &folder))
            return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
        Probe("folder", folder.text);
        plan->dir = HoldFolder(folder.text, error);
        FreeText(&folder);
    }
    return plan->dir != INVALID_HANDLE_VALUE;
}

// The walk of OpenOutputFile and CheckOutputPath: the folder held, the final
// part looked at through a handle on it (a reparse point not followed), a
// link followed once by the rules, the device or pipe of IN_PLACE opened for
// writing (when `open_in_place`). Returns true with `*plan`; false with
// `*error` and nothing held.
bool Walk(const char *path, uint32_t flags, bool open_in_place, Plan *plan, VarneloOutputError *error) {
    if (IsDevicePath(path)) {
        size_t room = 0;
        DWORD code = 0;
        wchar_t *wide = WidePath(path, &room, &code);
        if (wide == nullptr) return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
        HANDLE device = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        code = GetLastError();
        MemFree(wide, room);
        if (device == INVALID_HANDLE_VALUE) return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
        if ((flags & VARNELO_OUTPUT_IN_PLACE) == 0 || GetFileType(device) == FILE_TYPE_DISK) {
            // A disk's own device ("\\.\C:", "\\.\PhysicalDrive0") is never written.
            const char *kind = GetFileType(device) == FILE_TYPE_DISK ? "a block device" : KindOfHandle(device);
            CloseHandle(device);
            return FailSaying(error, VARNELO_ARCHIVE_E_NOT_REGULAR, 0, "'%s' exists and is not a regular file (%s)",
                              path, kind);
        }
        if (open_in_place) plan->inplace = device;
        else CloseHandle(device);
        plan->existed = false;
        return true;
    }
    if (!JoinText(path, std::strlen(path), '\0', "", &plan->target))
        return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    if (!HoldTargetFolder(plan, error)) {
        DropPlan(plan);
        return false;
    }
    const char *name = plan->target.text + plan->folderlen;
    if (name[0] == '\0' || std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
        DropPlan(plan);
        return FailErrno(error, VARNELO_ARCHIVE_E_NOT_REGULAR, EISDIR);
    }
    Probe("checked", path);
    DWORD code = 0;
    HANDLE look = OpenAt(plan->dir, name, 0, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &code);
    if (look == INVALID_HANDLE_VALUE) {
        if (code == ERROR_FILE_NOT_FOUND) return true;
        DropPlan(plan);
        return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
    }
    if (GetFileType(look) != FILE_TYPE_DISK) {
        // A pipe or device with a name in the folder: written in place
        // through a handle opened relative to the same folder, and checked
        // again on that handle.
        const char *kind = KindOfHandle(look);
        CloseHandle(look);
        if ((flags & VARNELO_OUTPUT_IN_PLACE) == 0) {
            DropPlan(plan);
            return FailSaying(error, VARNELO_ARCHIVE_E_NOT_REGULAR, 0, "'%s' exists and is not a regular file (%s)",
                              path, kind);
        }
        if (open_in_place) {
            plan->inplace = OpenAt(plan->dir, name, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_OPEN,
                                   FILE_OPEN_REPARSE_POINT | FILE_NON_DIRECTORY_FILE, &code);
            if (plan->inplace == INVALID_HANDLE_VALUE) {
                DropPlan(plan);
                return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
            }
            if (GetFileType(plan->inplace) == FILE_TYPE_DISK) {
                DropPlan(plan);
                return FailSaying(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, 0, "'%s' changed while it was opened", path);
            }
        }
        CloseHandle(plan->dir);
        plan->dir = INVALID_HANDLE_VALUE;
        return true;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool told = GetFileInformationByHandleEx(look, FileAttributeTagInfo, &tag, sizeof tag) != 0;
    code = GetLastError();
    CloseHandle(look);
    if (!told) {
        DropPlan(plan);
        return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
            DropPlan(plan);
            return FailErrno(error, VARNELO_ARCHIVE_E_NOT_REGULAR, EISDIR);
        }
        plan->existed = true;
    } else {
        // A link: what it leads to is opened (relative to the held folder)
        // and looked at on that handle. One to a folder, a device or a pipe
        // is refused, with or without FOLLOW; one to a regular file is, with
        // FOLLOW, the target (its final path, whose folder is then held);
        // without FOLLOW, or when it leads nowhere, the link itself is
        // replaced.
        HANDLE to = OpenAt(plan->dir, name, 0, kShareAll, FILE_OPEN, 0, &code);
        if (to != INVALID_HANDLE_VALUE) {
            BY_HANDLE_FILE_INFORMATION info{};
            const bool disk = GetFileType(to) == FILE_TYPE_DISK && GetFileInformationByHandle(to, &info);
            if (!disk || (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0) {
                const char *kind = !disk ? KindOfHandle(to)
                                   : (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? "a folder"
                                                                                            : "a character device";
                CloseHandle(to);
                DropPlan(plan);
                return FailSaying(error, VARNELO_ARCHIVE_E_NOT_REGULAR, 0,
                                  "'%s' is a symbolic link to something that is not a regular file (%s): it is not "
                                  "written through",
                                  path, kind);
            }
            if ((flags & VARNELO_OUTPUT_FOLLOW) != 0) {
                const DWORD need = GetFinalPathNameByHandleW(to, nullptr, 0, FILE_NAME_NORMALIZED);
                const size_t room = (static_cast<size_t>(need) + 1) * sizeof(wchar_t);
                auto *final = need == 0 ? nullptr : static_cast<wchar_t *>(MemAlloc(room));
                const DWORD got =
                    final == nullptr ? 0 : GetFinalPathNameByHandleW(to, final, need + 1, FILE_NAME_NORMALIZED);
                code = final == nullptr && need != 0 ? ERROR_NOT_ENOUGH_MEMORY : GetLastError();
                CloseHandle(to);
                OwnedText followed;
                const bool have = got != 0 && got <= need && PlainUtf8(final, &followed);
                if (final != nullptr) MemFree(final, room);
                if (!have) {
                    DropPlan(plan);
                    return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code != 0 ? code : ERROR_NOT_ENOUGH_MEMORY);
                }
                CloseHandle(plan->dir);
                plan->dir = INVALID_HANDLE_VALUE;
                FreeText(&plan->target);
                plan->target = followed;
                if (!HoldTargetFolder(plan, error)) {
                    DropPlan(plan);
                    return false;
                }
                plan->existed = true;
            } else {
                CloseHandle(to);
            }
        } else if (code != ERROR_FILE_NOT_FOUND && code != ERROR_PATH_NOT_FOUND) {
            DropPlan(plan);
            return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
        }
        if (!plan->existed && (flags & VARNELO_OUTPUT_REPLACE) == 0) {
            DropPlan(plan);
            return FailSystem(error, VARNELO_ARCHIVE_E_EXISTS, ERROR_FILE_EXISTS);
        }
    }
    if (plan->existed && (flags & VARNELO_OUTPUT_REPLACE) == 0) {
        DropPlan(plan);
        return FailSystem(error, VARNELO_ARCHIVE_E_EXISTS, ERROR_FILE_EXISTS);
    }
    return true;
}

// A new output in a block of its own. Null without memory.
OutputFile *NewOutput(uint32_t flags, OutputAnnounce announce, void *context) {
    void *block = MemAlloc(sizeof(OutputFile));
    if (block == nullptr) return nullptr;
    auto *out = new (block) OutputFile{};
    out->flags = flags;
    out->announce = announce;
    out->context = context;
    return out;
}

constexpr uint32_t kOpenFlags =
    VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_FOLLOW | VARNELO_OUTPUT_IN_PLACE | VARNELO_OUTPUT_SYNC;
constexpr uint32_t kOpenInFlags = VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_SYNC | VARNELO_OUTPUT_EXCLUSIVE;

// True when `name` is one plain path component.
bool IsOneComponent(const char *name) {
    return name != nullptr && name[0] != '\0' && std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0 &&
           std::strpbrk(name, "\\/:") == nullptr;
}

// ".BASE.PID-XXXX.tmp" for any BASE, PID in decimal digits and XXXX four
// hex digits: the layer's temporary names. With `base` given, for that one
// BASE only.
bool IsTempName(const char *name, const char *base) {
    const size_t len = std::strlen(name);
    if (len < 1 + 1 + 1 + 1 + 4 + 4 || name[0] != '.' || std::strcmp(name + len - 4, ".tmp") != 0) return false;
    const char *end = name + len - 4; // at ".tmp"
    const char *hex = end - 4;
    for (const char *p = hex; p < end; ++p)
        if (!((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f'))) return false;
    if (hex[-1] != '-') return false;
    const char *digits = hex - 1;
    while (digits > name + 1 && digits[-1] >= '0' && digits[-1] <= '9') --digits;
    if (digits == hex - 1 || digits[-1] != '.' || digits - 1 <= name + 1) return false;
    if (base == nullptr) return true;
    const size_t baselen = static_cast<size_t>(digits - 1 - (name + 1));
    return std::strlen(base) == baselen && std::strncmp(name + 1, base, baselen) == 0;
}

// True when the owner of what `file` is open on (opened with READ_CONTROL)
// is the caller: the token's user, or the owner it gives new files (an
// administrator's files belong to the Administrators group). False when it
// cannot be told.
bool CallerOwns(HANDLE file) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS)
        return false;
    bool mine = false;
    HANDLE token = nullptr;
    if (owner != nullptr && OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
        alignas(8) unsigned char user[256];
        alignas(8) unsigned char deflt[256];
        DWORD n = 0;
        if (GetTokenInformation(token, TokenUser, user, sizeof user, &n))
            mine = EqualSid(owner, reinterpret_cast<TOKEN_USER *>(user)->User.Sid) != 0;
        if (!mine && GetTokenInformation(token, TokenOwner, deflt, sizeof deflt, &n))
            mine = EqualSid(owner, reinterpret_cast<TOKEN_OWNER *>(deflt)->Owner) != 0;
        CloseHandle(token);
    }
    LocalFree(descriptor);
    return mine;
}

// Removes from the held folder `dir` (whose path as given is `folder`) the
// layer's temporary files (of `base` only, when given) that are regular
// files, that the caller owns and that no process holds, telling `swept` of
// each.
void SweepIn(HANDLE dir, const char *folder, const char *base, VarneloOutputSwept swept, void *context) {
    const size_t folderlen = std::strlen(folder);
    const bool ends = folderlen > 0 && (IsSeparator(folder[folderlen - 1]) || folder[folderlen - 1] == ':');
    size_t room = 0;
    DWORD code = 0;
    wchar_t *wide = InHeldFolder(dir, ".*.tmp", &room, &code);
    if (wide == nullptr) {
        OwnedText pattern;
        if (!JoinText(folder, folderlen, folderlen == 0 || ends ? '\0' : '\\', ".*.tmp", &pattern)) return;
        wide = WidePath(pattern.text, &room, &code);
        FreeText(&pattern);
    }
    if (wide == nullptr) return;
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW(wide, &found);
    MemFree(wide, room);
    if (search == INVALID_HANDLE_VALUE) return;
    do {
        if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) continue;
        char name[MAX_PATH * 4];
        if (WideCharToMultiByte(CP_UTF8, 0, found.cFileName, -1, name, sizeof name, nullptr, nullptr) <= 0) continue;
        if (!IsTempName(name, base)) continue;
        // Opened for writing, which the holder's share mode refuses while
        // it lives; marked for deletion (gone at the close) only once it is
        // seen to be a stale one of the caller's.
        HANDLE file = OpenAt(dir, name, GENERIC_WRITE | DELETE | READ_CONTROL, kShareAll, FILE_OPEN,
                             FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &code);
        if (file == INVALID_HANDLE_VALUE) continue;
        BY_HANDLE_FILE_INFORMATION info{};
        const bool stale = GetFileType(file) == FILE_TYPE_DISK && GetFileInformationByHandle(file, &info) &&
                           (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
                           CallerOwns(file);
        FILE_DISPOSITION_INFO gone{};
        gone.DeleteFile = TRUE;
        const bool marked = stale && SetFileInformationByHandle(file, FileDispositionInfo, &gone, sizeof gone);
        const bool removed = CloseHandle(file) && marked;
        if (removed && swept != nullptr) {
            OwnedText path;
            if (JoinText(folder, folderlen, folderlen == 0 || ends ? '\0' : '\\', name, &path)) {
                swept(context, path.text);
                FreeText(&path);
            }
        }
    } while (FindNextFileW(search, &found));
    FindClose(search);
}

} // namespace

bool CheckOutputPath(const char *path, uint32_t flags, VarneloOutputError *error) {
    if (path == nullptr || path[0] == '\0' || (flags & ~kOpenFlags) != 0)
        return FailSaying(error, VARNELO_ARCHIVE_E_ARGUMENT, 0, "%s", std::strerror(EINVAL));
    Plan plan;
    if (!Walk(path, flags, false, &plan, error)) return false;
    DropPlan(&plan);
    return true;
}

bool OpenOutputFile(const char *path, uint32_t flags, OutputAnnounce announce, void *context, OutputFile **file,
                    VarneloOutputError *error) {
    *file = nullptr;
    if (path == nullptr || path[0] == '\0' || (flags & ~kOpenFlags) != 0)
        return FailSaying(error, VARNELO_ARCHIVE_E_ARGUMENT, 0, "%s", std::strerror(EINVAL));
    Plan plan;
    if (!Walk(path, flags, true, &plan, error)) return false;
    OutputFile *out = NewOutput(flags, announce, context);
    if (out == nullptr) {
        DropPlan(&plan);
        return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    }
    out->existed = plan.existed;
    if (plan.inplace != INVALID_HANDLE_VALUE) {
        out->inplace = true;
        out->file = plan.inplace;
        plan.inplace = INVALID_HANDLE_VALUE;
        DropPlan(&plan);
        *file = out;
        return true;
    }
    out->dir = plan.dir;
    plan.dir = INVALID_HANDLE_VALUE;
    out->target = plan.target;
    plan.target = OwnedText{};
    if (!MakeTemp(out, out->target.text, plan.folderlen, out->target.text + plan.folderlen, error)) {
        FreeOutput(out);
        return false;
    }
    *file = out;
    return true;
}

bool OpenOutputFileIn(OutputFolder *folder, const char *name, uint32_t flags, OutputFile **file,
                      VarneloOutputError *error) {
    *file = nullptr;
    if (folder == nullptr || !IsOneComponent(name) || (flags & ~kOpenInFlags) != 0)
        return FailSaying(error, VARNELO_ARCHIVE_E_ARGUMENT, 0, "%s", std::strerror(EINVAL));
    OutputFile *out = NewOutput(flags, nullptr, nullptr);
    if (out == nullptr) return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    // The output holds the folder with a handle of its own.
    if (!DuplicateHandle(GetCurrentProcess(), folder->dir, GetCurrentProcess(), &out->dir, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        out->dir = INVALID_HANDLE_VALUE;
        const DWORD code = GetLastError();
        FreeOutput(out);
        return FailSystem(error, VARNELO_ARCHIVE_E_WRITE, code);
    }
    const char *given = folder->path.text;
    const size_t givenlen = std::strlen(given);
    const bool ends = givenlen > 0 && (IsSeparator(given[givenlen - 1]) || given[givenlen - 1] == ':');
    OwnedText prefix;
    if (!JoinText(given, givenlen, ends ? '\0' : '\\', "", &prefix) ||
        !JoinText(prefix.text, std::strlen(prefix.text), '\0', name, &out->target)) {
        FreeText(&prefix);
        FreeOutput(out);
        return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    }
    uint32_t kind = VARNELO_ENTRY_NONE;
    VarneloOutputError ignored{};
    out->existed = LookInOutputFolder(folder, name, &kind, &ignored) && kind == VARNELO_ENTRY_FILE;
    bool made;
    if ((flags & VARNELO_OUTPUT_EXCLUSIVE) != 0) {
        // The final name itself, made exclusively: FILE_CREATE fails on
        // anything that is there, links included.
        out->exclusive = true;
        out->temp = out->target;
        out->target = OwnedText{};
        out->tempname = out->temp.text + std::strlen(prefix.text);
        Announce(out, out->temp.text);
        DWORD code = 0;
        out->file = OpenAt(out->dir, name, GENERIC_WRITE | DELETE, FILE_SHARE_READ | FILE_SHARE_DELETE, FILE_CREATE,
                           FILE_NON_DIRECTORY_FILE | FILE_OPEN_REPARSE_POINT, &code);
        made = out->file != INVALID_HANDLE_VALUE;
        if (!made) {
            Announce(out, nullptr);
            out->tempname = nullptr;
            FailSystem(error,
                       code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS ? VARNELO_ARCHIVE_E_EXISTS
                                                                                 : VARNELO_ARCHIVE_E_WRITE,
                       code);
        }
    } else {
        made = MakeTemp(out, prefix.text, std::strlen(prefix.text), name, error);
    }
    FreeText(&prefix);
    if (!made) {
        FreeOutput(out);
        return false;
    }
    *file = out;
    return true;
}

std::FILE *OutputFileStream(OutputFile *file) {
    if (file->stream != nullptr) return file->stream;
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(file->file), _O_WRONLY | _O_BINARY);
    if (fd < 0) return nullptr;
    file->stream = _fdopen(fd, "wb");
    if (file->stream == nullptr) {
        // The descriptor took the handle; it goes back to the handle alone.
        HANDLE again = INVALID_HANDLE_VALUE;
        DuplicateHandle(GetCurrentProcess(), file->file, GetCurrentProcess(), &again, 0, FALSE, DUPLICATE_SAME_ACCESS);
        _close(fd);
        file->file = again;
    }
    return file->stream;
}

bool WriteOutputFile(OutputFile *file, const void *data, size_t length, VarneloOutputError *error) {
    HANDLE h = file->file;
    static const uint8_t zeros[65536] = {};
    if (data == nullptr && !file->inplace) {
        LARGE_INTEGER by;
        by.QuadPart = static_cast<LONGLONG>(length);
        if (!SetFilePointerEx(h, by, nullptr, FILE_CURRENT)) {
            file->failed = true;
            return FailSystem(error, VARNELO_ARCHIVE_E_WRITE, GetLastError());
        }
        file->written += length;
        return true;
    }
    const uint8_t *p = static_cast<const uint8_t *>(data);
    size_t left = length;
    while (left > 0) {
        const size_t most = data == nullptr ? sizeof zeros : 0x40000000u;
        const DWORD piece = static_cast<DWORD>(left < most ? left : most);
        DWORD n = 0;
        if (!WriteFile(h, data == nullptr ? zeros : p, piece, &n, nullptr) || n == 0) {
            file->failed = true;
            return FailSystem(error, VARNELO_ARCHIVE_E_WRITE, n == 0 ? ERROR_HANDLE_DISK_FULL : GetLastError());
        }
        if (data != nullptr) p += n;
        left -= n;
    }
    file->written += length;
    return true;
}

void DescribeOutputFile(const OutputFile *file, VarneloOutputInfo *info) {
    info->inplace = file->inplace ? 1u : 0u;
    info->existed = file->existed ? 1u : 0u;
    info->stream = -1;
    info->reserved = 0;
}

const char *OutputFileTemp(const OutputFile *file) { return file->tempname != nullptr ? file->temp.text : nullptr; }

bool FinishOutputFile(OutputFile *file, VarneloOutputError *error) {
    OutputFile *out = file;
    if (out->finished) return true;
    bool ok = !out->failed;
    DWORD code = ok ? 0 : ERROR_WRITE_FAULT;
    if (ok && out->stream != nullptr && std::fflush(out->stream) != 0) {
        ok = false;
        code = ERROR_WRITE_FAULT;
    }
    HANDLE h = out->stream != nullptr ? reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(out->stream))) : out->file;
    if (ok && out->stream == nullptr && !out->inplace) {
        // A final hole counts: the file gets the length written.
        LARGE_INTEGER end;
        end.QuadPart = static_cast<LONGLONG>(out->written);
        if (!SetFilePointerEx(h, end, nullptr, FILE_BEGIN) || !SetEndOfFile(h)) {
            ok = false;
            code = GetLastError();
        }
    }
    // A file that replaces another, or one that SYNC asks for, reaches the
    // disk before the rename: after a crash or a power loss the old bytes
    // or the new ones are there, never a part.
    const bool sync = !out->inplace && (out->existed || (out->flags & VARNELO_OUTPUT_SYNC) != 0);
    if (ok && sync && !FlushFileBuffers(h)) {
        ok = false;
        code = GetLastError();
    }
    // The file stays held (by a handle of the same share mode) until it is
    // renamed or removed.
    if (ok && !out->inplace &&
        !DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &out->hold, 0, FALSE, DUPLICATE_SAME_ACCESS))
        out->hold = INVALID_HANDLE_VALUE;
    const int saved = errno;
    if (!CloseFile(out) && ok) {
        ok = false;
        code = ERROR_WRITE_FAULT;
    }
    if (!ok) {
        if (code == ERROR_WRITE_FAULT) FailErrno(error, VARNELO_ARCHIVE_E_WRITE, errno != 0 ? errno : saved != 0 ? saved : EIO);
        else FailSystem(error, VARNELO_ARCHIVE_E_WRITE, code);
        return false;
    }
    out->finished = true;
    return true;
}

bool PublishOutputFile(OutputFile *file, VarneloOutputError *error) {
    OutputFile *out = file;
    bool ok = FinishOutputFile(out, error);
    if (out->inplace) {
        FreeOutput(out);
        return ok;
    }
    if (ok && !out->exclusive) {
        size_t fromroom = 0, toroom = 0;
        DWORD code = 0;
        // Both names inside the held folder, by its own final path: no link
        // or junction of the path as given is resolved again. Where the
        // system cannot give that path, by the path as given, which still
        // leads to the held folder unless a junction above it was changed.
        wchar_t *from = InHeldFolder(out->dir, out->tempname, &fromroom, &code);
        wchar_t *to = from == nullptr ? nullptr
                                      : InHeldFolder(out->dir, out->target.text + FolderLength(out->target.text),
                                                     &toroom, &code);
        if (to == nullptr) {
            if (from != nullptr) MemFree(from, fromroom);
            from = WidePath(out->temp.text, &fromroom, &code);
            to = from == nullptr ? nullptr : WidePath(out->target.text, &toroom, &code);
        }
        // Without REPLACE the move fails on a taken name; with it, a link
        // that took the name is replaced, not followed.
        const DWORD how =
            MOVEFILE_WRITE_THROUGH | ((out->flags & VARNELO_OUTPUT_REPLACE) != 0 ? MOVEFILE_REPLACE_EXISTING : 0);
        ok = to != nullptr && MoveFileExW(from, to, how) != 0;
        if (!ok && to != nullptr) code = GetLastError();
        if (from != nullptr) MemFree(from, fromroom);
        if (to != nullptr) MemFree(to, toroom);
        if (!ok)
            FailSystem(error,
                       code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS ? VARNELO_ARCHIVE_E_EXISTS
                                                                                 : VARNELO_ARCHIVE_E_WRITE,
                       code);
    }
    if (ok) {
        Announce(out, nullptr);
        out->tempname = nullptr;
    } else {
        RemoveMade(out);
    }
    FreeOutput(out);
    return ok;
}

void DiscardOutputFile(OutputFile *file) {
    if (file == nullptr) return;
    CloseFile(file);
    RemoveMade(file);
    FreeOutput(file);
}

int32_t StandardStreamOf(const char *) { return -1; }
int32_t OutputStreamOf(const char *) { return -1; }

bool OpenOutputFolder(const char *path, uint32_t flags, OutputFolder **folder, VarneloOutputError *error) {
    *folder = nullptr;
    if (path == nullptr || path[0] == '\0' || (flags & ~VARNELO_OUTPUT_DIR_MAKE) != 0)
        return FailSaying(error, VARNELO_ARCHIVE_E_ARGUMENT, 0, "%s", std::strerror(EINVAL));
    if ((flags & VARNELO_OUTPUT_DIR_MAKE) != 0) {
        // Every prefix that ends before a separator (and the whole path),
        // shortest first, past a drive ("C:") or a share's name.
        const size_t length = std::strlen(path);
        for (size_t at = 1; at <= length; ++at) {
            if (at < length && !IsSeparator(path[at])) continue;
            if (IsSeparator(path[at - 1]) || path[at - 1] == ':') continue;
            OwnedText part;
            if (!JoinText(path, at, '\0', "", &part))
                return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
            size_t room = 0;
            DWORD code = 0;
            wchar_t *wide = WidePath(part.text, &room, &code);
            bool fine = wide != nullptr && CreateDirectoryW(wide, nullptr);
            if (!fine && wide != nullptr) {
                code = GetLastError();
                const DWORD attributes = GetFileAttributesW(wide);
                fine = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
                // A share's name, which cannot be made or listed as a folder.
                fine = fine || (code == ERROR_ACCESS_DENIED && attributes == INVALID_FILE_ATTRIBUTES &&
                                std::strncmp(part.text, "\\\\", 2) == 0);
                if (!fine && code == ERROR_ALREADY_EXISTS) code = ERROR_DIRECTORY;
            }
            if (wide != nullptr) MemFree(wide, room);
            if (!fine) {
                char text[512];
                SystemText(code, text, sizeof text);
                FailSaying(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code, "cannot make '%s': %s", part.text, text);
                FreeText(&part);
                return false;
            }
            FreeText(&part);
        }
    }
    HANDLE dir = HoldFolder(path, error);
    if (dir == INVALID_HANDLE_VALUE) return false;
    void *block = MemAlloc(sizeof(OutputFolder));
    if (block == nullptr) {
        CloseHandle(dir);
        return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    }
    auto *held = new (block) OutputFolder{};
    held->dir = dir;
    if (!JoinText(path, std::strlen(path), '\0', "", &held->path)) {
        CloseOutputFolder(held);
        return FailSystem(error, VARNELO_ARCHIVE_E_NO_MEMORY, ERROR_NOT_ENOUGH_MEMORY);
    }
    // Files can be made in it: one is made and removed again.
    OutputFile *probe = nullptr;
    if (!OpenOutputFileIn(held, "varnelo-probe", 0, &probe, error)) {
        if (error != nullptr) error->status = VARNELO_ARCHIVE_E_WRITE;
        CloseOutputFolder(held);
        return false;
    }
    DiscardOutputFile(probe);
    *folder = held;
    return true;
}

void CloseOutputFolder(OutputFolder *folder) {
    if (folder == nullptr) return;
    if (folder->dir != INVALID_HANDLE_VALUE) CloseHandle(folder->dir);
    FreeText(&folder->path);
    folder->~OutputFolder();
    MemFree(folder, sizeof *folder);
}

bool LookInOutputFolder(const OutputFolder *folder, const char *name, uint32_t *kind, VarneloOutputError *error) {
    *kind = VARNELO_ENTRY_NONE;
    DWORD code = 0;
    HANDLE file = OpenAt(folder->dir, name, 0, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &code);
    if (file == INVALID_HANDLE_VALUE) {
        if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return true;
        return FailSystem(error, VARNELO_ARCHIVE_E_CANNOT_OPEN, code);
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileType(file) != FILE_TYPE_DISK) *kind = VARNELO_ENTRY_OTHER;
    else if (!GetFileInformationByHandleEx(file, FileAttributeTagInfo, &tag, sizeof tag)) *kind = VARNELO_ENTRY_OTHER;
    else if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) *kind = VARNELO_ENTRY_LINK;
    else if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) *kind = VARNELO_ENTRY_FOLDER;
    else if ((tag.FileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) *kind = VARNELO_ENTRY_OTHER;
    else *kind = VARNELO_ENTRY_FILE;
    CloseHandle(file);
    return true;
}

bool SameFileInOutputFolder(const OutputFolder *folder, const char *name, const char *path) {
    size_t room = 0;
    DWORD code = 0;
    wchar_t *wide = WidePath(path, &room, &code);
    if (wide == nullptr) return false;
    HANDLE a = CreateFileW(wide, 0, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    MemFree(wide, room);
    if (a == INVALID_HANDLE_VALUE) return false;
    HANDLE b = OpenAt(folder->dir, name, 0, kShareAll, FILE_OPEN, FILE_OPEN_REPARSE_POINT, &code);
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    const bool same = b != INVALID_HANDLE_VALUE && GetFileType(a) == FILE_TYPE_DISK &&
                      GetFileType(b) == FILE_TYPE_DISK && GetFileInformationByHandle(a, &ia) &&
                      GetFileInformationByHandle(b, &ib) && ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber &&
                      ia.nFileIndexHigh == ib.nFileIndexHigh && ia.nFileIndexLow == ib.nFileIndexLow;
    CloseHandle(a);
    if (b != INVALID_HANDLE_VALUE) CloseHandle(b);
    return same;
}

bool RemoveFromOutputFolder(OutputFolder *folder, const char *name, VarneloOutputError *error) {
    if (!IsOneComponent(name)) return FailSaying(error, VARNELO_ARCHIVE_E_ARGUMENT, 0, "%s", std::strerror(EINVAL));
    DWORD code = 0;
    if (RemoveAt(folder->dir, name, &code)) return true;
    return FailSystem(error, VARNELO_ARCHIVE_E_WRITE, code);
}

void SweepOutputTemps(const char *path, OutputFolder *folder, VarneloOutputSwept swept, void *context) {
    if (folder != nullptr) {
        SweepIn(folder->dir, folder->path.text, nullptr, swept, context);
        return;
    }
    if (path == nullptr || path[0] == '\0' || IsDevicePath(path)) return;
    const size_t folderlen = FolderLength(path);
    if (path[folderlen] == '\0') return;
    OwnedText given;
    if (!JoinText(path, folderlen, '\0', "", &given)) return;
    VarneloOutputError ignored{};
    HANDLE dir = HoldFolder(folderlen == 0 ? "." : given.text, &ignored);
    if (dir != INVALID_HANDLE_VALUE) {
        SweepIn(dir, given.text, path + folderlen, swept, context);
        CloseHandle(dir);
    }
    FreeText(&given);
}

void WatchOutputTemps(VarneloTempListener listener, void *context) {
    g_watch = listener;
    g_watch_context = context;
}

void SetOutputProbe(VarneloOutputProbe probe, void *context) {
    g_probe = probe;
    g_probe_context = context;
}

} // namespace varnelo::platform
