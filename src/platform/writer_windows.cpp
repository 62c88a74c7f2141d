// Windows backend of the writer's file access (writer_file.h). Paths are
// UTF-8 and opened as UTF-16 (CreateFileW); the temporary file is made with
// CREATE_NEW and FILE_SHARE_DELETE, marked sparse where the volume allows,
// and published with MoveFileExW.
#include "platform/writer_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <windows.h>
#include <winioctl.h>

#include "platform/platform.h"
#include "platform/wide_path_windows.h"

namespace varnelo::platform {
namespace {

// The UTF-16 form of `path` (WidePath) in a block from MemAlloc (`*room`
// bytes), or null with `*syserror`.
wchar_t *Wide(const char *path, size_t *room, int32_t *syserror) {
    DWORD error = 0;
    wchar_t *wide = WidePath(path, room, &error);
    if (wide == nullptr) *syserror = static_cast<int32_t>(error);
    return wide;
}

HANDLE AsHandle(WriterFile file) { return reinterpret_cast<HANDLE>(file); }

} // namespace

// What is at the name is told from a handle on the name itself
// (FILE_FLAG_OPEN_REPARSE_POINT: a reparse point is seen, not followed).
// A reparse point is kLink when what it leads to is a regular file or
// nothing, kOther when that is a folder, a device or a pipe, which the
// writer never writes through.
bool LookAtTarget(const char *path, TargetKind *kind, int32_t *syserror) {
    size_t room = 0;
    wchar_t *wide = Wide(path, &room, syserror);
    if (wide == nullptr) return false;
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    HANDLE h = CreateFileW(wide, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    DWORD error = GetLastError();
    if (h == INVALID_HANDLE_VALUE) {
        MemFree(wide, room);
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            *kind = TargetKind::kAbsent;
            return true;
        }
        *syserror = static_cast<int32_t>(error);
        return false;
    }
    FILE_ATTRIBUTE_TAG_INFO tag{};
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    const bool told = disk && GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag);
    CloseHandle(h);
    if (!disk || !told) {
        MemFree(wide, room);
        *kind = TargetKind::kOther;
        return true;
    }
    if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        MemFree(wide, room);
        *kind = (tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0 ? TargetKind::kOther
                                                                                             : TargetKind::kRegular;
        return true;
    }
    h = CreateFileW(wide, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                    nullptr);
    error = GetLastError();
    MemFree(wide, room);
    *kind = TargetKind::kLink;
    if (h == INVALID_HANDLE_VALUE) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
        *syserror = static_cast<int32_t>(error);
        return false;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
        *kind = TargetKind::kOther;
    CloseHandle(h);
    return true;
}

bool OpenSourceFile(const char *path, WriterFile *file, uint64_t *size, bool *not_regular, int32_t *syserror) {
    *file = kNoWriterFile;
    *not_regular = false;
    size_t room = 0;
    wchar_t *wide = Wide(path, &room, syserror);
    if (wide == nullptr) return false;
    HANDLE h = CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const DWORD error = GetLastError();
    MemFree(wide, room);
    if (h == INVALID_HANDLE_VALUE) {
        *syserror = static_cast<int32_t>(error);
        if (error == ERROR_ACCESS_DENIED) {
            // A folder cannot be opened this way; say so rather than "denied".
            TargetKind kind;
            int32_t ignored = 0;
            if (LookAtTarget(path, &kind, &ignored) && kind == TargetKind::kOther) *not_regular = true;
        }
        return false;
    }
    LARGE_INTEGER bytes;
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &bytes)) {
        *not_regular = true;
        CloseHandle(h);
        return false;
    }
    *file = reinterpret_cast<WriterFile>(h);
    *size = static_cast<uint64_t>(bytes.QuadPart);
    return true;
}

// ReadFile with an OVERLAPPED offset, in pieces of at most 1 GiB;
// ERROR_HANDLE_EOF is the end of the file.
bool ReadSourceFile(WriterFile file, uint64_t position, void *buffer, size_t length, size_t *got,
                    int32_t *syserror) {
    *got = 0;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    while (*got < length) {
        const uint64_t at = position + *got;
        const size_t left = length - *got;
        const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        OVERLAPPED where{};
        where.Offset = static_cast<DWORD>(at);
        where.OffsetHigh = static_cast<DWORD>(at >> 32);
        DWORD n = 0;
        if (!ReadFile(AsHandle(file), out + *got, piece, &n, &where)) {
            const DWORD error = GetLastError();
            if (error == ERROR_HANDLE_EOF) break;
            *syserror = static_cast<int32_t>(error);
            return false;
        }
        if (n == 0) break;
        *got += n;
    }
    return true;
}

void CloseSourceFile(WriterFile file) {
    if (file != kNoWriterFile) CloseHandle(AsHandle(file));
}

bool CreateTemp(const char *target, bool carry, TempOutput *out, int32_t *syserror, TempAnnounce announce,
                void *context) {
    (void)carry; // Windows files carry no permission bits to keep
    *out = TempOutput{};
    const size_t length = std::strlen(target);
    size_t folder = 0;
    for (size_t i = 0; i < length; ++i)
        if (target[i] == '/' || target[i] == '\\' || target[i] == ':') folder = i + 1;
    const size_t room = length + 48;
    char *temp = static_cast<char *>(MemAlloc(room));
    if (temp == nullptr) {
        *syserror = ERROR_NOT_ENOUGH_MEMORY;
        return false;
    }
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    unsigned long long number = static_cast<unsigned long long>(now.QuadPart) ^ GetCurrentProcessId();
    for (int attempt = 0; attempt < 100; ++attempt) {
        number = number * 6364136223846793005ull + 1442695040888963407ull;
        std::snprintf(temp, room, "%.*s.%s.%lu-%04x.tmp", static_cast<int>(folder), target, target + folder,
                      static_cast<unsigned long>(GetCurrentProcessId()),
                      static_cast<unsigned>((number >> 48) & 0xFFFFu));
        size_t wroom = 0;
        wchar_t *wide = Wide(temp, &wroom, syserror);
        if (wide == nullptr) break;
        if (announce != nullptr) announce(context, temp);
        HANDLE h = CreateFileW(wide, GENERIC_WRITE, FILE_SHARE_DELETE, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
        const DWORD error = GetLastError();
        if (h == INVALID_HANDLE_VALUE && announce != nullptr) announce(context, nullptr);
        MemFree(wide, wroom);
        if (h != INVALID_HANDLE_VALUE) {
            DWORD ignored = 0;
            // Holes where the volume has them; elsewhere zeros are written.
            DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
            out->file = reinterpret_cast<WriterFile>(h);
            out->temp = temp;
            out->temproom = room;
            return true;
        }
        *syserror = static_cast<int32_t>(error);
        if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) break;
    }
    MemFree(temp, room);
    return false;
}

bool WriteTemp(TempOutput *out, const void *data, size_t length, int32_t *syserror) {
    HANDLE h = AsHandle(out->file);
    if (data == nullptr) {
        LARGE_INTEGER by;
        by.QuadPart = static_cast<LONGLONG>(length);
        if (!SetFilePointerEx(h, by, nullptr, FILE_CURRENT)) {
            *syserror = static_cast<int32_t>(GetLastError());
            return false;
        }
    } else {
        const uint8_t *p = static_cast<const uint8_t *>(data);
        size_t left = length;
        while (left > 0) {
            const DWORD piece = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
            DWORD n = 0;
            if (!WriteFile(h, p, piece, &n, nullptr) || n == 0) {
                *syserror = static_cast<int32_t>(GetLastError());
                return false;
            }
            p += n;
            left -= n;
        }
    }
    out->written += length;
    return true;
}

bool FinishTemp(TempOutput *out, int32_t *syserror) {
    HANDLE h = AsHandle(out->file);
    LARGE_INTEGER end;
    end.QuadPart = static_cast<LONGLONG>(out->written);
    // Flushed before it is published, so that after a crash or a power loss
    // the target holds its old bytes or the new ones, never a part.
    bool ok = SetFilePointerEx(h, end, nullptr, FILE_BEGIN) && SetEndOfFile(h) && FlushFileBuffers(h);
    if (!ok) *syserror = static_cast<int32_t>(GetLastError());
    if (!CloseHandle(h) && ok) {
        *syserror = static_cast<int32_t>(GetLastError());
        ok = false;
    }
    out->file = kNoWriterFile;
    return ok;
}

bool PublishTemp(const TempOutput &out, const char *target, bool replace, bool *exists, int32_t *syserror) {
    *exists = false;
    size_t room_from = 0, room_to = 0;
    wchar_t *from = Wide(out.temp, &room_from, syserror);
    if (from == nullptr) return false;
    wchar_t *to = Wide(target, &room_to, syserror);
    if (to == nullptr) {
        MemFree(from, room_from);
        return false;
    }
    const BOOL moved = MoveFileExW(from, to, MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0));
    const DWORD error = GetLastError();
    MemFree(from, room_from);
    MemFree(to, room_to);
    if (moved) return true;
    *exists = error == ERROR_ALREADY_EXISTS || error == ERROR_FILE_EXISTS;
    *syserror = static_cast<int32_t>(error);
    return false;
}

void RemoveTemp(TempOutput *out) {
    if (out->file != kNoWriterFile) CloseHandle(AsHandle(out->file));
    out->file = kNoWriterFile;
    if (out->temp != nullptr) {
        size_t room = 0;
        int32_t ignored = 0;
        wchar_t *wide = Wide(out->temp, &room, &ignored);
        if (wide != nullptr) {
            DeleteFileW(wide);
            MemFree(wide, room);
        }
        ForgetTemp(out);
    }
}

void ForgetTemp(TempOutput *out) {
    if (out->temp != nullptr) MemFree(out->temp, out->temproom);
    out->temp = nullptr;
    out->temproom = 0;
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
    if (end == 0) std::snprintf(buffer, size, "system error %ld", static_cast<long>(syserror));
}

} // namespace varnelo::platform
