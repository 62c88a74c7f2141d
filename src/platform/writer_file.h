// The writer's file access: the files it reads item data from. (What it
// writes goes through the output layer, output.h.) Used by the archive
// library's writer alone; the build picks one backend, writer_posix.cpp or
// writer_windows.cpp.
//
// Contract, on both backends:
//
//  * Every function reports failure through its result and the system's
//    code (errno, or GetLastError()) in `*syserror`; none keeps state.
//  * Paths are NUL-terminated: their bytes on POSIX, UTF-8 on Windows.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/archive_file.h" // SystemMessage(), which the writer's messages use

namespace varnelo::platform {

using WriterFile = intptr_t; // a descriptor on POSIX, a HANDLE on Windows
inline constexpr WriterFile kNoWriterFile = -1;

// Opens an existing regular file for reading. Returns true with the handle
// and its size; false with `*not_regular` set when it is a folder, FIFO,
// device or the like (not waited on), or with `*syserror` otherwise.
bool OpenSourceFile(const char *path, WriterFile *file, uint64_t *size, bool *not_regular, int32_t *syserror);

// Reads up to `length` bytes at `position`. Returns true with the count in
// `*got` (short only at the end of the file); false on a system failure.
bool ReadSourceFile(WriterFile file, uint64_t position, void *buffer, size_t length, size_t *got,
                    int32_t *syserror);

// Closes a file from OpenSourceFile; accepts kNoWriterFile.
void CloseSourceFile(WriterFile file);

} // namespace varnelo::platform
