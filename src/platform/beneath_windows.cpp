// Windows backend of the reads beneath a folder (varnelo_folder_* in
// varnelo_archive.h): names checked part by part, with reparse points seen
// rather than followed, and devices' names refused before anything opens.
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <windows.h>

// Opens and reads regular files below one folder, which is kept as text and not as an open handle.
// varnelo_folder_open() makes the folder's path absolute, and varnelo_folder_open_file() appends a
// relative name to it. That name passes a text check first, then is opened prefix by prefix, and
// the handle of its last part goes to the caller in a VarneloFolderFile. varnelo_folder_read()
// works on that handle alone, with explicit offsets. Refusals are told through the status returned
// and, when a file is opened, VarneloBeneathDetail. Whoever receives a folder or file must pass it
// to its close function.
struct VarneloFolder {
    wchar_t *path; // the folder's full path with a separator at its end, in the \\?\ form
    // In wide characters, with the final separator counted and the NUL not, so it is also the
    // index at which a relative name is appended.
    size_t length;
};

// Owns the handle; nothing in it points back to the folder, so a file can still be read after its
// folder is closed.
struct VarneloFolderFile {
    HANDLE handle;
};

namespace {

int g_walk_only = 0; // the walk is the only way here

// `room` must be at least 1, as room - 1 would wrap at zero. With room 8 and length 10, 7 bytes
// are copied and the NUL takes the eighth.
void CopyCut(char *out, size_t room, const char *text, size_t length) {
    const size_t n = length < room - 1 ? length : room - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}

int32_t Refuse(VarneloBeneathDetail *detail, uint32_t reason, int32_t status) {
    detail->reason = reason;
    return status;
}

// Takes the error as an argument because callers must fetch it before they free or close anything,
// which could change the thread's last error.
int32_t System(VarneloBeneathDetail *detail, DWORD error) {
    detail->syserror = static_cast<int32_t>(error);
    return Refuse(detail, VARNELO_BENEATH_SYSTEM, VARNELO_ARCHIVE_E_CANNOT_OPEN);
}

// UTF-8 `text` of `length` bytes as UTF-16, allocated with malloc and
// NUL-terminated. Null when it is no UTF-8 or memory runs out.
wchar_t *Wide(const char *text, int length, int *count) {
    // The first call only counts. MB_ERR_INVALID_CHARS makes malformed input fail instead of
    // turning into replacement characters, which would name another file. An empty text is handled
    // apart because MultiByteToWideChar() fails on a length of 0.
    const int n = length == 0 ? 0 : MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, nullptr, 0);
    if (length != 0 && n <= 0) return nullptr;
    auto *out = static_cast<wchar_t *>(std::malloc((static_cast<size_t>(n) + 1) * sizeof(wchar_t)));
    if (out == nullptr) return nullptr;
    if (n > 0) MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text, length, out, n);
    // Given an explicit length, the conversion writes no terminator, so it is added here and
    // `*count` leaves it out.
    out[n] = L'\0';
    *count = n;
    return out;
}

char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// True when the part of `length` bytes at `part` names a device: CON, PRN,
// AUX, NUL, COM1-COM9 or LPT1-LPT9 (the digits ¹²³ too), CONIN$ or CONOUT$,
// with or without an extension, and whatever spaces or dots end its stem.
bool DeviceName(const char *part, size_t length) {
    // The stem ends at the first dot, so "nul.tar.gz" gives "nul"; the spaces before the dot then
    // go too, so "aux .txt" gives "aux".
    size_t stem = 0;
    while (stem < length && part[stem] != '.') ++stem;
    while (stem > 0 && (part[stem - 1] == ' ' || part[stem - 1] == '.')) --stem;
    char s[8] = {};
    // Seven is the length of CONOUT$, the longest name tested. The limit also keeps a zero byte at
    // the end of `s`, which the strcmp() calls need.
    if (stem == 0 || stem > 7) return false;
    for (size_t i = 0; i < stem; ++i) s[i] = Upper(part[i]);
    if (stem == 3)
        return std::strcmp(s, "CON") == 0 || std::strcmp(s, "PRN") == 0 || std::strcmp(s, "AUX") == 0 ||
               std::strcmp(s, "NUL") == 0;
    if (stem == 4)
        return (std::memcmp(s, "COM", 3) == 0 || std::memcmp(s, "LPT", 3) == 0) && s[3] >= '1' && s[3] <= '9';
    // A superscript digit takes two bytes in UTF-8, so COM¹ arrives as five bytes: C, O, M, 0xC2,
    // 0xB9.
    if (stem == 5 && (std::memcmp(s, "COM", 3) == 0 || std::memcmp(s, "LPT", 3) == 0) &&
        static_cast<unsigned char>(part[3]) == 0xC2) {
        const unsigned char d = static_cast<unsigned char>(part[4]);
        return d == 0xB9 || d == 0xB2 || d == 0xB3;
    }
    return std::strcmp(s, "CONIN$") == 0 || std::strcmp(s, "CONOUT$") == 0;
}

// Opens `path` without following a reparse point. `data` asks for reading.
HANDLE OpenNoFollow(const wchar_t *path, bool data, bool follow) {
    // Without FILE_FLAG_BACKUP_SEMANTICS a folder could not be opened at all. When `follow` is
    // set, the reparse flag is left out and the system resolves the link, so the handle is that of
    // the target.
    const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    return CreateFileW(path, data ? GENERIC_READ : FILE_READ_ATTRIBUTES,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags, nullptr);
}

} // namespace

extern "C" {

// `syserror` may be null and is not written on success. A relative path is resolved here once, so
// a later change of the current directory does not move the folder.
int32_t varnelo_folder_open(const char *path, VarneloFolder **folder, int32_t *syserror) {
    if (folder != nullptr) *folder = nullptr;
    if (path == nullptr || path[0] == '\0' || folder == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    int n = 0;
    wchar_t *wide = Wide(path, static_cast<int>(std::strlen(path)), &n);
    if (wide == nullptr) {
        if (syserror != nullptr) *syserror = ERROR_NO_UNICODE_TRANSLATION;
        return VARNELO_ARCHIVE_E_CANNOT_OPEN;
    }
    const DWORD room = GetFullPathNameW(wide, 0, nullptr, nullptr);
    // `room` counts the NUL; the 8 extra characters hold the prefix and a final separator. For
    // C:\data, room is 8 and 16 are allocated, of which 4 + 7 + 1 + 1 = 13 are used.
    auto *full = room == 0 ? nullptr : static_cast<wchar_t *>(std::malloc((room + 8) * sizeof(wchar_t)));
    if (full == nullptr) {
        const DWORD error = GetLastError();
        std::free(wide);
        if (syserror != nullptr) *syserror = static_cast<int32_t>(error);
        return room == 0 ? VARNELO_ARCHIVE_E_CANNOT_OPEN : VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    // The \\?\ form lifts the 260-character limit (a path that already has
    // it, or a UNC path, is taken as it is).
    const bool plain = !(wide[0] == L'\\' && wide[1] == L'\\');
    const size_t at = plain ? 4 : 0;
    if (plain) std::wcscpy(full, L"\\\\?\\");
    const DWORD got = GetFullPathNameW(wide, room, full + at, nullptr);
    std::free(wide);
    // On success the count leaves out the NUL and so is below `room`; a larger one means that the
    // full path grew between the two calls.
    if (got == 0 || got >= room) {
        if (syserror != nullptr) *syserror = static_cast<int32_t>(GetLastError());
        std::free(full);
        return VARNELO_ARCHIVE_E_CANNOT_OPEN;
    }
    size_t length = std::wcslen(full);
    // A drive's root, such as C:\, already ends in a separator and gets no second one.
    if (length > 0 && full[length - 1] != L'\\' && full[length - 1] != L'/') {
        full[length++] = L'\\';
        full[length] = L'\0';
    }
    const DWORD attributes = GetFileAttributesW(full);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
        const DWORD error = attributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : ERROR_DIRECTORY;
        std::free(full);
        if (syserror != nullptr) *syserror = static_cast<int32_t>(error);
        return attributes == INVALID_FILE_ATTRIBUTES ? VARNELO_ARCHIVE_E_CANNOT_OPEN : VARNELO_ARCHIVE_E_NOT_REGULAR;
    }
    auto *f = static_cast<VarneloFolder *>(std::malloc(sizeof(VarneloFolder)));
    if (f == nullptr) {
        std::free(full);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    f->path = full;
    f->length = length;
    *folder = f;
    return VARNELO_ARCHIVE_OK;
}

void varnelo_folder_close(VarneloFolder *folder) {
    if (folder == nullptr) return;
    std::free(folder->path);
    std::free(folder);
}

// `detail` is required and cleared first, so nothing from an earlier call remains in it. `*file`
// is null on every failure that had a `file` to write to, and `*size` is set only on success.
int32_t varnelo_folder_open_file(VarneloFolder *folder, const char *name, uint32_t flags, VarneloFolderFile **file,
                                 uint64_t *size, VarneloBeneathDetail *detail) {
    if (file != nullptr) *file = nullptr;
    if (detail == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    std::memset(detail, 0, sizeof *detail);
    if (folder == nullptr || name == nullptr || name[0] == '\0' || file == nullptr || size == nullptr ||
        (flags & ~VARNELO_BENEATH_FOLLOW_LINKS) != 0)
        return VARNELO_ARCHIVE_E_ARGUMENT;
    const bool follow = (flags & VARNELO_BENEATH_FOLLOW_LINKS) != 0;
    const size_t length = std::strlen(name);
    // The name's parts, checked before anything is opened.
    if (name[0] == '/' || name[0] == '\\' || (length >= 2 && name[1] == ':')) {
        CopyCut(detail->part, sizeof detail->part, name, length);
        return Refuse(detail, VARNELO_BENEATH_LEAVES, VARNELO_ARCHIVE_E_CANNOT_OPEN);
    }
    // `start <= length` lets a name that ends in a separator yield one last empty part, which
    // passes these checks.
    for (size_t start = 0; start <= length;) {
        size_t end = start;
        while (end < length && name[end] != '/' && name[end] != '\\') ++end;
        const size_t n = end - start;
        // A colon is refused in any part, since it can introduce a drive or a named stream of a
        // file. The part reported runs from the start of the name: "a/../b" gives "a/..".
        if ((n == 2 && name[start] == '.' && name[start + 1] == '.') || std::memchr(name + start, ':', n) != nullptr) {
            CopyCut(detail->part, sizeof detail->part, name, end);
            return Refuse(detail, VARNELO_BENEATH_LEAVES, VARNELO_ARCHIVE_E_CANNOT_OPEN);
        }
        if (DeviceName(name + start, n)) {
            CopyCut(detail->part, sizeof detail->part, name, end);
            return Refuse(detail, VARNELO_BENEATH_DEVICE_NAME, VARNELO_ARCHIVE_E_CANNOT_OPEN);
        }
        start = end + 1;
    }
    int count = 0;
    wchar_t *relative = Wide(name, static_cast<int>(length), &count);
    if (relative == nullptr) return System(detail, ERROR_NO_UNICODE_TRANSLATION);
    auto *path = static_cast<wchar_t *>(std::malloc((folder->length + static_cast<size_t>(count) + 1) * sizeof(wchar_t)));
    if (path == nullptr) {
        std::free(relative);
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    std::wmemcpy(path, folder->path, folder->length);
    for (int i = 0; i <= count; ++i) path[folder->length + static_cast<size_t>(i)] = relative[i] == L'/' ? L'\\' : relative[i];
    std::free(relative);
    // Each folder on the way, and then the file, must be no reparse point
    // unless links are to be followed.
    const size_t total = folder->length + static_cast<size_t>(count);
    // Cuts the path at each separator in turn and opens what stands before it. For "a/b" the
    // folder plus "a" is opened for its attributes only, then the whole path for reading.
    for (size_t at = folder->length; at <= total; ++at) {
        if (at < total && path[at] != L'\\') continue;
        const wchar_t kept = path[at];
        path[at] = L'\0';
        const bool last = at == total;
        HANDLE h = OpenNoFollow(path, last, follow);
        if (h == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            std::free(path);
            return System(detail, error);
        }
        BY_HANDLE_FILE_INFORMATION info;
        // The call can fail on a handle that is no disk file, so the handle's type is asked for to
        // tell a device or a pipe from a real error. The error is saved first, as GetFileType()
        // may replace it.
        if (!GetFileInformationByHandle(h, &info)) {
            const DWORD error = GetLastError();
            const DWORD type = GetFileType(h);
            CloseHandle(h);
            std::free(path);
            if (type == FILE_TYPE_CHAR) return Refuse(detail, VARNELO_BENEATH_DEVICE, VARNELO_ARCHIVE_E_NOT_REGULAR);
            if (type == FILE_TYPE_PIPE) return Refuse(detail, VARNELO_BENEATH_FIFO, VARNELO_ARCHIVE_E_NOT_REGULAR);
            return System(detail, error);
        }
        // Any reparse point is refused, junctions as well as symbolic links; unlike the POSIX
        // walk, no owner is consulted.
        if (!follow && (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
            CloseHandle(h);
            std::free(path);
            CopyCut(detail->part, sizeof detail->part, name, at - folder->length);
            return Refuse(detail, VARNELO_BENEATH_LINK, VARNELO_ARCHIVE_E_CANNOT_OPEN);
        }
        if (!last) {
            CloseHandle(h);
            // Puts the separator back, so that the next round sees the longer path.
            path[at] = kept;
            continue;
        }
        std::free(path);
        const DWORD type = GetFileType(h);
        uint32_t reason = VARNELO_BENEATH_OK;
        // A folder as the last part does open, thanks to backup semantics, and is turned away here
        // by its attribute.
        if (type == FILE_TYPE_CHAR) reason = VARNELO_BENEATH_DEVICE;
        else if (type == FILE_TYPE_PIPE) reason = VARNELO_BENEATH_FIFO;
        else if (type != FILE_TYPE_DISK || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            reason = VARNELO_BENEATH_NOT_FILE;
        if (reason != VARNELO_BENEATH_OK) {
            CloseHandle(h);
            return Refuse(detail, reason, VARNELO_ARCHIVE_E_NOT_REGULAR);
        }
        auto *f = static_cast<VarneloFolderFile *>(std::malloc(sizeof(VarneloFolderFile)));
        if (f == nullptr) {
            CloseHandle(h);
            return VARNELO_ARCHIVE_E_NO_MEMORY;
        }
        f->handle = h;
        // Identity and size come from the open handle, not from a second look at the name. The
        // halves are joined as high << 32 | low: high 1 and low 2 give 0x100000002.
        detail->device = info.dwVolumeSerialNumber;
        detail->inode = uint64_t{info.nFileIndexHigh} << 32 | info.nFileIndexLow;
        *size = uint64_t{info.nFileSizeHigh} << 32 | info.nFileSizeLow;
        *file = f;
        return VARNELO_ARCHIVE_OK;
    }
    std::free(path);
    return System(detail, ERROR_PATH_NOT_FOUND);
}

// `*got` is both the result and the progress: after an error it still tells how many bytes
// arrived. The end of the file is no error, so a caller must compare `*got` with `length`.
int32_t varnelo_folder_read(VarneloFolderFile *file, uint64_t position, void *buffer, size_t length, size_t *got,
                            int32_t *syserror) {
    if (got != nullptr) *got = 0;
    if (file == nullptr || got == nullptr || (buffer == nullptr && length > 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    while (*got < length) {
        const uint64_t at = position + *got;
        const size_t rest = length - *got;
        // ReadFile() counts in a DWORD, so a request is split into calls of at most 0x40000000
        // bytes; 0xC0000000 bytes take at least three.
        const DWORD want = rest > 0x40000000u ? 0x40000000u : static_cast<DWORD>(rest);
        OVERLAPPED where = {};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(file->handle, out + *got, want, &n, &where)) {
            const DWORD error = GetLastError();
            // A read that starts at or past the end fails with this code when an offset is given,
            // and counts as a normal end.
            if (error == ERROR_HANDLE_EOF) break;
            if (syserror != nullptr) *syserror = static_cast<int32_t>(error);
            return VARNELO_ARCHIVE_E_READ;
        }
        if (n == 0) break;
        *got += n;
    }
    return VARNELO_ARCHIVE_OK;
}

void varnelo_folder_file_close(VarneloFolderFile *file) {
    if (file == nullptr) return;
    CloseHandle(file->handle);
    std::free(file);
}

// Returns the former value so that a caller can restore it; opening a file here does not consult
// it.
int varnelo_folder_walk_only(int walk) {
    const int before = g_walk_only;
    g_walk_only = walk;
    return before;
}

} // extern "C"
