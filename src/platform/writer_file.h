// The writer's file access: the files it reads item data from, and the
// temporary file it writes a container to and then publishes under the
// target's name. Used by the archive library's writer alone; the build picks
// one backend, writer_posix.cpp or writer_windows.cpp.
//
// Contract, on both backends:
//
//  * Every function reports failure through its result and the system's
//    code (errno, or GetLastError()) in `*syserror`; none keeps state.
//  * Paths are NUL-terminated: their bytes on POSIX, UTF-8 on Windows.
//  * A temporary file is made in the target's own folder, exclusively (an
//    existing name is never opened), readable and writable by its owner as
//    a new file would be (0666 less the umask on POSIX). It never carries a
//    set-user-ID, set-group-ID or sticky bit.
//  * Writes are sequential from offset 0; a skipped run (a hole) reads as
//    zeros, and where the file system allows it takes no room.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/archive_file.h" // SystemMessage(), which the writer's messages use

namespace varnelo::platform {

using WriterFile = intptr_t; // a descriptor on POSIX, a HANDLE on Windows
inline constexpr WriterFile kNoWriterFile = -1;

// What is at a target's name, links not followed.
enum class TargetKind {
    kAbsent,  // nothing
    kRegular, // a regular file
    kLink,    // a symbolic link (Windows: any reparse point)
    kOther,   // a folder, FIFO, device or the like
};

// Tells what `path` names. Returns true with `*kind`; false when the system
// cannot tell (a folder on the way that cannot be searched, say).
bool LookAtTarget(const char *path, TargetKind *kind, int32_t *syserror);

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

// A temporary file being written beside its target.
struct TempOutput {
    WriterFile file = kNoWriterFile;
    char *temp = nullptr; // its path, allocated with MemAlloc
    size_t temproom = 0;  // the bytes allocated for it
    uint64_t written = 0; // its length so far, holes included
    bool carry_mode = false; // POSIX: give it `mode` at the end
    uint32_t mode = 0;       // the replaced file's permission bits (0777 at most)
};

// Hears of a temporary file's name before the file is made (so that an
// interrupt at any moment can remove it), and of null once a name turned out
// not to be ours.
typedef void (*TempAnnounce)(void *context, const char *temp);

// Creates the temporary file for `target`. When `carry` is true and the
// target is a regular file that the caller owns, its permission bits are
// noted for FinishTemp. `announce` (when not null) hears of each name before
// the attempt to create it, and of null after an attempt that failed.
// Returns true; false with nothing left behind.
bool CreateTemp(const char *target, bool carry, TempOutput *out, int32_t *syserror, TempAnnounce announce,
                void *context);

// Appends `length` bytes, or a hole of that many zeros when `data` is null.
bool WriteTemp(TempOutput *out, const void *data, size_t length, int32_t *syserror);

// Sets the file's length to what was written (so that a final hole counts),
// applies the carried mode and closes it. Returns true; false with the file
// closed (RemoveTemp still to be called).
bool FinishTemp(TempOutput *out, int32_t *syserror);

// Gives the temporary file the name `target`: over whatever is there when
// `replace` is true (a link is replaced, not followed), otherwise only when
// nothing has that name (`*exists` set when something had). Returns true;
// false with the temporary file still in place.
bool PublishTemp(const TempOutput &out, const char *target, bool replace, bool *exists, int32_t *syserror);

// Closes the file if it is still open, removes it and frees its name.
void RemoveTemp(TempOutput *out);

// Frees the name of a published temporary file.
void ForgetTemp(TempOutput *out);

} // namespace varnelo::platform
