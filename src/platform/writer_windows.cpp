// Windows backend of the writer's file access (writer_file.h). Paths are
// UTF-8 and opened as UTF-16 (CreateFileW, WidePath).
#include "platform/writer_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <windows.h>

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
            size_t again = 0;
            int32_t ignored = 0;
            wchar_t *look = Wide(path, &again, &ignored);
            const DWORD attributes = look != nullptr ? GetFileAttributesW(look) : INVALID_FILE_ATTRIBUTES;
            if (look != nullptr) MemFree(look, again);
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
                *not_regular = true;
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
        // The 64-bit position is split in two: 0x180000000 becomes Offset 0x80000000 and
        // OffsetHigh 1. Since each call states its position, no read depends on where the last one
        // left the file pointer.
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
        // No bytes for a nonzero request also counts as the end; the caller sees it as true with
        // `*got` below `length`.
        if (n == 0) break;
        *got += n;
    }
    return true;
}

void CloseSourceFile(WriterFile file) {
    if (file != kNoWriterFile) CloseHandle(AsHandle(file));
}

} // namespace varnelo::platform
