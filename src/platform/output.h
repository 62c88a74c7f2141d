// The output layer: every file that the tools and the archive library's
// writer make, on one set of rules. The build picks one backend,
// output_posix.cpp or output_windows.cpp; src/archive/output.cpp turns it
// into the tools' varnelo_output_* calls (include/varnelo_archive.h, the
// section behind VARNELO_ARCHIVE_TOOLS_ONLY, whose comment states the rules
// this layer keeps) and the writer (src/archive/writer*.cpp) writes
// containers with it.
//
// Contract, on both backends:
//
//  * Every function that can fail returns true on success and false on
//    failure, with `*error` filled (when `error` is not null): `status` a
//    VARNELO_ARCHIVE_E_* code, `syserror` the system's code (errno or
//    GetLastError(), 0 when none), `reason` the sentence of the rules'
//    list in the public header or the system's text. On success `*error` is
//    left alone. Nothing of a failed open is left behind: no handle, no
//    temporary file, no allocation.
//  * OutputFile and OutputFolder are the backend's own: allocated with
//    MemAlloc by the open calls, freed by publish, discard and close.
//  * A path is walked once: the folder of its final part is opened (O_PATH
//    or O_DIRECTORY; a handle with FILE_FLAG_BACKUP_SEMANTICS) part by part,
//    each link on the way checked by the sticky-folder rule before it is
//    followed, and everything after is done relative to that handle (openat,
//    fstatat, renameat2, linkat, unlinkat; on Windows by handle: a reparse
//    point is opened with FILE_FLAG_OPEN_REPARSE_POINT and looked at, never
//    followed blindly). The final part is opened without following a link
//    (O_NOFOLLOW) and what was opened is checked (fstat, or
//    GetFileInformationByHandle), never the name again.
//  * The probe (SetOutputProbe) is called between each look at an entry and
//    the act on it, so that tests can change the entry there; what it
//    changes must be caught (by O_NOFOLLOW, O_EXCL and the check of the
//    handle), not followed.
//  * Temporary files are ".NAME.PID-XXXX.tmp" beside the target, made
//    exclusively with mode 0600, and hold an exclusive lock (flock; on
//    Windows the share mode of their open handle) from their making until
//    they are renamed or removed. The watch listener (WatchOutputTemps) and
//    an open call's `announce` hear each name before the file is made and
//    null once it is renamed, removed, or turned out to be taken.
//  * Writes through OutputFileStream go through stdio; writes through
//    WriteOutputFile are unbuffered and sequential. One output uses one of
//    the two.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

namespace varnelo::platform {

struct OutputFile;   // a file being written
struct OutputFolder; // a folder held open

// Hears of a temporary file's path before the file is made, and of null
// once the name is no longer the caller's concern (as writer_file.h's).
typedef void (*OutputAnnounce)(void *context, const char *temp);

// Tells whether `path` could be opened as an output with `flags` without
// making anything: the walk, the link rules and the final part's kind, as
// OpenOutputFile would find them now. For the writer's early check. Returns
// true; false with EXISTS, NOT_REGULAR, CANNOT_OPEN as OpenOutputFile would
// give them.
bool CheckOutputPath(const char *path, uint32_t flags, VarneloOutputError *error);

// varnelo_output_open(): opens an output for `path`. `announce` (may be
// null) hears of the temporary file as above instead of the watch listener
// (the writer's files have a listener of their own). Returns true with
// `*file`; false with `*file` null.
bool OpenOutputFile(const char *path, uint32_t flags, OutputAnnounce announce, void *context, OutputFile **file,
                    VarneloOutputError *error);

// varnelo_output_open_in(): an output for the entry `name` of `folder`.
bool OpenOutputFileIn(OutputFolder *folder, const char *name, uint32_t flags, OutputFile **file,
                      VarneloOutputError *error);

// varnelo_output_stream(): the file's stdio stream, made on first use and
// owned by the file. Null only when the stream cannot be made (no memory).
std::FILE *OutputFileStream(OutputFile *file);

// Appends `length` bytes to the file, or a run of that many zeros when
// `data` is null (a hole where the file allows it, zeros written where it
// is written in place). Returns true; false with WRITE.
bool WriteOutputFile(OutputFile *file, const void *data, size_t length, VarneloOutputError *error);

// varnelo_output_info().
void DescribeOutputFile(const OutputFile *file, VarneloOutputInfo *info);

// The path of the file's temporary file (as announced), or null when it
// has none; for messages. Valid while the file is open.
const char *OutputFileTemp(const OutputFile *file);

// Ends the writing without publishing: flushes the stream, gives a file
// written with WriteOutputFile the length written (holes included), gives a
// temporary file its permission bits, flushes it to the disk when the
// publish will need that, and closes it. Returns true; false with WRITE
// (the file is then still to be discarded). Once is enough: the publish
// does it when it was not done.
bool FinishOutputFile(OutputFile *file, VarneloOutputError *error);

// varnelo_output_publish(), after FinishOutputFile (done here when it was
// not). Always frees `file`.
bool PublishOutputFile(OutputFile *file, VarneloOutputError *error);

// varnelo_output_discard(). Accepts null.
void DiscardOutputFile(OutputFile *file);

// varnelo_output_standard_stream().
int32_t StandardStreamOf(const char *path);
// varnelo_output_stream_of().
int32_t OutputStreamOf(const char *path);

// varnelo_output_dir_open(), _close(), _entry(), _same_file(), _remove().
bool OpenOutputFolder(const char *path, uint32_t flags, OutputFolder **folder, VarneloOutputError *error);
void CloseOutputFolder(OutputFolder *folder);
bool LookInOutputFolder(const OutputFolder *folder, const char *name, uint32_t *kind, VarneloOutputError *error);
bool SameFileInOutputFolder(const OutputFolder *folder, const char *name, const char *path);
bool RemoveFromOutputFolder(OutputFolder *folder, const char *name, VarneloOutputError *error);

// varnelo_output_sweep() (for `path`'s own name; `folder` null) and
// varnelo_output_dir_sweep() (`folder` given, `path` null: every name).
void SweepOutputTemps(const char *path, OutputFolder *folder, VarneloOutputSwept swept, void *context);

// varnelo_output_watch_temp() and varnelo_output_set_probe().
void WatchOutputTemps(VarneloTempListener listener, void *context);
void SetOutputProbe(VarneloOutputProbe probe, void *context);

} // namespace varnelo::platform
