// The archive library's file access: an open and a positioned read, used by
// that library alone (the plug-in keeps its own calls in platform.h). The
// build picks one backend, archive_posix.cpp or archive_windows.cpp.
//
// Contract, on both backends:
//
//  * OpenArchiveFile() opens an existing regular file for reading only,
//    without waiting on it: a folder, FIFO, device or console is refused.
//    Others may go on reading, renaming or deleting the file while it is
//    open, but on Windows not write to it (the share mode of the plug-in's
//    open; POSIX has no mandatory share modes). The handle is not inherited
//    by child processes.
//  * ReadArchiveFile() reads the bytes at `position` on into up to three
//    segments, filled one after the other as if they were one buffer. It keeps
//    no file position of its own and moves none that a caller relies on, so
//    any number of threads may read one file at once.
//  * End of file: a result of true with `*delivered` below the segments'
//    total means that the file ends at `position` + `*delivered`. A read
//    that starts at or past the end delivers 0 bytes and succeeds.
//  * Failure: a result of false means that the system failed the read;
//    `*delivered` bytes arrived before that (at the start of the segments),
//    and `*syserror` holds the system's code (errno, or GetLastError()).
//  * Bytes of a segment past `*delivered` are not zero-filled and may have
//    been written.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnelo::platform {

using ArchiveFile = intptr_t; // a descriptor on POSIX, a HANDLE on Windows; kNoArchiveFile when none
inline constexpr ArchiveFile kNoArchiveFile = -1;

enum class ArchiveOpen {
    kOk,
    kCannotOpen, // the system refused the open, or the path cannot be converted (syserror set)
    kNotRegular, // a folder, FIFO, device, console or the like
    kNoMemory,   // memory for the path's conversion cannot be had (Windows)
};

// Opens `path` (NUL-terminated; its bytes on POSIX, UTF-8 on Windows).
// Returns kOk with the handle in `*file` and the file's size in `*size`;
// otherwise the reason, with `*file` kNoArchiveFile, nothing left open, and
// `*syserror` the system's code for kCannotOpen (0 for the others).
ArchiveOpen OpenArchiveFile(const char *path, ArchiveFile *file, uint64_t *size, int32_t *syserror);

// One part of the caller's memory that a read fills.
struct ArchiveSegment {
    void *data;    // where the bytes go
    size_t length; // how many; 0 leaves the segment out
};
inline constexpr int kMaxArchiveSegments = 3;

// Reads the segments' total at `position`, filling `segments[0]` first;
// `count` is 1 to kMaxArchiveSegments. Returns true when every byte arrived
// or the file ended first; false when the system failed the read (see the
// contract above for `*delivered` and `*syserror`). On Linux one preadv()
// per call (more only after an interrupt or a short delivery); on Windows
// one ReadFile() with an OVERLAPPED offset per segment.
bool ReadArchiveFile(ArchiveFile file, uint64_t position, const ArchiveSegment *segments, int count,
                     uint64_t *delivered, int32_t *syserror);

// Closes the file; accepts kNoArchiveFile. Its result is of no account: the
// file was only read.
void CloseArchiveFile(ArchiveFile file);

// The system's sentence for `syserror` (errno, or GetLastError()), NUL-
// terminated, into `buffer` of `size` bytes (nothing when `size` is 0). For
// the archive library's reads and its writer alike.
void SystemMessage(int32_t syserror, char *buffer, size_t size);

} // namespace varnelo::platform
