// Windows backend of the archive library's file access (archive_file.h).
#include "platform/archive_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <windows.h>

#include "platform/platform.h"
#include "platform/wide_path_windows.h"

namespace varnelo::platform {
namespace {

HANDLE ToHandle(ArchiveFile file) { return reinterpret_cast<HANDLE>(file); }

} // namespace

// CreateFileW with GENERIC_READ and the plug-in's share mode (others may
// read, rename or delete the file, not write it), no inheritance; keeps only
// a disk file. A folder, which CreateFileW refuses with "access denied"
// without backup semantics, is told apart by its attributes.
ArchiveOpen OpenArchiveFile(const char *path, ArchiveFile *file, uint64_t *size, int32_t *syserror) {
    *file = kNoArchiveFile;
    *size = 0;
    *syserror = 0;
    size_t widebytes = 0;
    DWORD error = 0;
    wchar_t *wide = WidePath(path, &widebytes, &error);
    if (wide == nullptr && error == ERROR_NOT_ENOUGH_MEMORY) return ArchiveOpen::kNoMemory;
    if (wide == nullptr) {
        *syserror = static_cast<int32_t>(error);
        return ArchiveOpen::kCannotOpen;
    }
    SECURITY_ATTRIBUTES sa;
    sa.nLength = sizeof sa;
    sa.lpSecurityDescriptor = nullptr;
    sa.bInheritHandle = FALSE;
    HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, &sa, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        error = GetLastError();
        const DWORD attributes = GetFileAttributesW(wide);
        MemFree(wide, widebytes);
        if (error == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
            (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            return ArchiveOpen::kNotRegular;
        *syserror = static_cast<int32_t>(error);
        return ArchiveOpen::kCannotOpen;
    }
    MemFree(wide, widebytes);
    if (GetFileType(h) != FILE_TYPE_DISK) {
        CloseHandle(h);
        return ArchiveOpen::kNotRegular;
    }
    LARGE_INTEGER li;
    if (!GetFileSizeEx(h, &li)) {
        *syserror = static_cast<int32_t>(GetLastError());
        CloseHandle(h);
        return ArchiveOpen::kCannotOpen;
    }
    *file = reinterpret_cast<ArchiveFile>(h);
    *size = static_cast<uint64_t>(li.QuadPart);
    return ArchiveOpen::kOk;
}

// One synchronous ReadFile() per segment, each at its own offset given in an
// OVERLAPPED structure, so no call depends on the file pointer (which these
// reads move, and nothing here uses). A disk file delivers all that is asked
// unless it ends first; ERROR_HANDLE_EOF, or fewer bytes than asked, is the
// end of the file.
bool ReadArchiveFile(ArchiveFile file, uint64_t position, const ArchiveSegment *segments, int count,
                     uint64_t *delivered, int32_t *syserror) {
    *delivered = 0;
    *syserror = 0;
    uint64_t got = 0;
    for (int i = 0; i < count && i < kMaxArchiveSegments; ++i) {
        const size_t length = segments[i].length;
        if (length == 0) continue;
        if (length > MAXDWORD) {
            *syserror = ERROR_INVALID_PARAMETER;
            *delivered = got;
            return false;
        }
        const uint64_t at = position + got;
        OVERLAPPED ov = {};
        ov.Offset = static_cast<DWORD>(at & 0xFFFFFFFFu);
        ov.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(ToHandle(file), segments[i].data, static_cast<DWORD>(length), &n, &ov)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            *syserror = static_cast<int32_t>(error);
            *delivered = got;
            return false;
        }
        got += n;
        if (n < length) break;
    }
    *delivered = got;
    return true;
}

void CloseArchiveFile(ArchiveFile file) {
    if (file != kNoArchiveFile) CloseHandle(ToHandle(file));
}

// The C library's words for the errors that files meet most, as the tools
// say them on every system; the system's own sentence for the rest.
void SystemMessage(int32_t syserror, char *buffer, size_t size) {
    if (size == 0) return;
    buffer[0] = '\0';
    int c_error = 0;
    switch (static_cast<DWORD>(syserror)) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
        c_error = ENOENT;
        break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        c_error = EACCES;
        break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        c_error = EEXIST;
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        c_error = ENOSPC;
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        c_error = ENOMEM;
        break;
    default:
        break;
    }
    if (c_error != 0) {
        std::snprintf(buffer, size, "%s", std::strerror(c_error));
        return;
    }
    const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                   static_cast<DWORD>(syserror), 0, buffer, static_cast<DWORD>(size), nullptr);
    size_t end = n < size ? n : size - 1;
    while (end > 0 && (buffer[end - 1] == '\n' || buffer[end - 1] == '\r' || buffer[end - 1] == ' ' ||
                       buffer[end - 1] == '.'))
        --end;
    buffer[end] = '\0';
    if (end == 0)
        std::snprintf(buffer, size, "system error %lu", static_cast<unsigned long>(static_cast<DWORD>(syserror)));
}


} // namespace varnelo::platform
