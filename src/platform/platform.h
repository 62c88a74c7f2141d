// The thin layer over the operating system: the container file, the heap and
// the debug output channel. The reader calls only these functions; the build
// picks one backend (os_windows.cpp or os_posix.cpp), which defines them in
// namespace varnelo::platform::native, and platform.cpp forwards to it. The
// test build links its own forwarding file instead, to count calls and to
// inject failures; the shipped library carries no such hook.
//
// Contract of the file functions, on both backends:
//
//  * A FileHandle is null when no file is open; OpenReadOnly returns null on
//    every failure.
//  * Read() reads `length` bytes at `position`, a byte offset from the start
//    of the file. It is synchronous and blocking, and it delivers all
//    `length` bytes unless the end of the file comes first or an error
//    occurs. `*delivered` always holds the number of bytes known to have
//    arrived, at the start of `buffer`; the rest of the buffer is not
//    zero-filled (after a failure it may hold bytes that are not counted).
//  * Short read: a result of true with `*delivered` below `length` means that
//    the file ends at `position` + `*delivered`. A read that starts at or past
//    the end of the file delivers 0 bytes and succeeds.
//  * Failure: a result of false means that the system refused the position or
//    the read failed; `*delivered` bytes arrived before that (always 0 when
//    the position was refused, and on Windows for every failure).
//  * No file position carries from one Read() to the next: each names its
//    own. (The Windows backend moves the file's pointer, which it sets before
//    every read, so calls on one file come from one thread at a time, as the
//    reader's calls on one image do.)
//  * Native errors are mapped to the false/null results in one place per
//    backend; no error code leaves this layer.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnelo::platform {

using FileHandle = void *; // HANDLE on Windows; on POSIX the descriptor + 1

// Opens an existing regular file (a disk file on Windows) for reading only;
// a folder, a FIFO, a device or a console is refused without waiting on it
// or reading from it. Others may go on reading, renaming or deleting the file
// while it is open, but not write to it (Windows enforces this through the
// share mode; POSIX has no mandatory share modes, so there the file is simply
// opened O_RDONLY). The handle is not inherited by child processes. Returns
// the handle, or null.
FileHandle OpenReadOnly(const char *path);

// Reads up to `length` bytes at `position` into `buffer`. Returns true when
// every byte arrived or the file ended first, false when the position was
// refused or the read failed; see the contract above for `*delivered`.
bool Read(FileHandle file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered);

// The file's current size in bytes. Returns false when it cannot be told.
bool FileSize(FileHandle file, uint64_t *size);

// Closes the file. Returns false when the system reported a failure (the
// handle is gone all the same).
bool CloseFile(FileHandle file);

// The library's heap, usable from any thread, from the first use to the
// library's unload. MemAlloc returns null when the memory cannot be had
// (never throws, never aborts). MemFree takes the size the block was
// allocated with, and accepts null.
//
// The heap keeps the block most recently freed with exactly kKeptBlockBytes
// (the reader's staging size) instead of returning it to the system, and
// hands it to the next allocation of that size, so that a read does not pay
// for fresh pages each time. At most one block is kept; taking it and putting
// it back is one atomic exchange each, so calls on different threads each get
// a block of their own. The kept block is given back when the library is
// unloaded (or the program ends). This is the heap's policy only: the block
// carries nothing that a caller may rely on from one use to the next.
inline constexpr size_t kKeptBlockBytes = 0xA00000;
void *MemAlloc(size_t size);
void MemFree(void *block, size_t size);

// Fills `size` bytes with zeros in a way the compiler may not drop as a dead
// store (the memory is usually freed right after).
void SecureZero(void *block, size_t size);

// Hands one NUL-terminated text to the debug output channel, whole.
void DebugOutput(const char *text);

namespace native {
FileHandle OpenReadOnly(const char *path);
bool Read(FileHandle file, uint64_t position, void *buffer, uint32_t length, uint32_t *delivered);
bool FileSize(FileHandle file, uint64_t *size);
bool CloseFile(FileHandle file);
void *MemAlloc(size_t size);
void MemFree(void *block, size_t size);
void SecureZero(void *block, size_t size);
void DebugOutput(const char *text);
} // namespace native

} // namespace varnelo::platform
