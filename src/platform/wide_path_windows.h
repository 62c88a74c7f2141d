// The paths of the archive library's Windows backends: UTF-8 in, UTF-16 out
// for the W file functions, with the \\?\ form for a path too long for the
// plain one. Included by the Windows backends alone.
#pragma once

#include <cstddef>
#include <cwchar>
#include <windows.h>

#include "platform/platform.h"

namespace varnelo::platform {

// The plain forms stop short of MAX_PATH (CreateDirectoryW at MAX_PATH - 12,
// room for an 8.3 name); from there on a path takes the \\?\ form.
inline constexpr size_t kLongPathFrom = MAX_PATH - 12;

// The UTF-16 form of the UTF-8 `path`, in a block from MemAlloc of `*bytes`
// bytes. A path of kLongPathFrom characters or more is made absolute
// (GetFullPathNameW, which also turns '/' into '\' and takes out "." and
// "..") and given the \\?\ form ("C:\x" becomes "\\?\C:\x", "\\server\share"
// becomes "\\?\UNC\server\share"), which the W functions take at any length;
// a path in that form already, or a device's ("\\.\"), stays as it is.
// Returns the block; null with `*error` set: the system's code when `path`
// is not UTF-8, ERROR_NOT_ENOUGH_MEMORY when the memory cannot be had.
inline wchar_t *WidePath(const char *path, size_t *bytes, DWORD *error) {
    *bytes = 0;
    const int units = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, nullptr, 0);
    if (units <= 0) {
        *error = GetLastError();
        return nullptr;
    }
    size_t room = static_cast<size_t>(units) * sizeof(wchar_t);
    auto *wide = static_cast<wchar_t *>(MemAlloc(room));
    if (wide == nullptr) {
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    if (MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, units) != units) {
        *error = GetLastError();
        MemFree(wide, room);
        return nullptr;
    }
    const bool prefixed = std::wcsncmp(wide, L"\\\\?\\", 4) == 0 || std::wcsncmp(wide, L"\\\\.\\", 4) == 0;
    if (static_cast<size_t>(units - 1) < kLongPathFrom || prefixed) {
        *bytes = room;
        return wide;
    }
    const DWORD need = GetFullPathNameW(wide, 0, nullptr, nullptr);
    if (need == 0) {
        *error = GetLastError();
        MemFree(wide, room);
        return nullptr;
    }
    // "\\?\UNC\" replaces the two backslashes of a share's name: six more.
    const size_t longroom = (static_cast<size_t>(need) + 8) * sizeof(wchar_t);
    auto *full = static_cast<wchar_t *>(MemAlloc(longroom));
    if (full == nullptr) {
        MemFree(wide, room);
        *error = ERROR_NOT_ENOUGH_MEMORY;
        return nullptr;
    }
    wchar_t *at = full + 8;
    const DWORD got = GetFullPathNameW(wide, need, at, nullptr);
    MemFree(wide, room);
    if (got == 0 || got >= need) {
        *error = got == 0 ? GetLastError() : ERROR_FILENAME_EXCED_RANGE;
        MemFree(full, longroom);
        return nullptr;
    }
    wchar_t *start = at;
    if (at[0] != L'\0' && at[1] == L':' && at[2] == L'\\') {
        start = at - 4;
        std::wmemcpy(start, L"\\\\?\\", 4);
    } else if (at[0] == L'\\' && at[1] == L'\\' && at[2] != L'?' && at[2] != L'.') {
        start = at - 6; // "\\server" -> "\\?\UNC\server"
        std::wmemcpy(start, L"\\\\?\\UNC", 7);
    }
    if (start != full) std::wmemmove(full, start, std::wcslen(start) + 1);
    *bytes = longroom;
    return full;
}

} // namespace varnelo::platform
