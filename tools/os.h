// What the reference host needs from the operating system, in one small
// interface: loading a plug-in, hearing the debug output channel, the
// standard streams and the files it reads and writes. The build picks one
// implementation, os_posix.cpp or os_windows.cpp; nothing else in the tool
// knows which system it runs on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace varnelo::tool::os {

// The plug-in file's name where it is built: "libvarnelo.so" or
// "varnelo.dll". For messages and help texts only.
const char *PluginFileName();

// Loads the dynamic library at `path` (dlopen or LoadLibraryA). Returns its
// handle, or null with the system's reason in `*why`.
void *OpenLibrary(const char *path, std::string *why);

// The library's export of that name (dlsym or GetProcAddress), or null.
void *LibrarySymbol(void *library, const char *name);

// Unloads a library from OpenLibrary; null is allowed.
void CloseLibrary(void *library);

// The setter of the debug channel's listener that a POSIX build of the
// library exports as SetDebugListener. Windows has no such setter: there the
// channel is OutputDebugStringA, heard by StartTrace without one.
using ListenerFn = void (*)(const char *text);
using ListenerSetterFn = void (*)(ListenerFn listener);

// The built-in copy's listener setter; null on Windows.
ListenerSetterFn BuiltInListenerSetter();

// From now on hands every text sent to the debug channel to `listener`,
// whole and once, as it is sent. `setter` is the library's listener setter
// (POSIX; a null one hears nothing there) and is not used on Windows, which
// catches the debug-print exceptions that OutputDebugStringA raises.
// Returns false when the channel cannot be heard.
bool StartTrace(ListenerSetterFn setter, ListenerFn listener);

// Stops what StartTrace started.
void StopTrace(ListenerSetterFn setter);

// Puts standard output and standard error in binary mode, so that item bytes
// and "\n" pass unchanged (Windows; nothing to do on POSIX).
void UseBinaryStdStreams();

// From now on an interrupt (SIGINT, SIGTERM, SIGHUP, SIGPIPE; on Windows
// Ctrl+C, Ctrl+Break and closing the console) first removes the temporary
// output file being written, if any, then ends the program as it would have.
// On POSIX a file-size limit (SIGXFSZ) no longer ends the program: the write
// fails (EFBIG) and the normal cleanup runs.
void RemoveTempOnSignals();

// From now on an interrupt above (not SIGPIPE) that comes while a progress
// bar is live (progress.h) also wipes the bar's line on standard error and
// prints "PROGRAM: interrupted" on a line of its own there, once the
// temporary file is gone and before the program ends.
void SayInterrupted(const char *program);

// Makes `path` the temporary file that an interrupt removes (as above), or
// forgets it when `path` is null: for files that the archive library's
// writer makes (Ctrl+C and the other console events on Windows). Ends a
// HoldInterrupts.
void WatchTempFile(const char *path);

// Holds the interrupts above back until WatchTempFile or ReleaseInterrupts,
// so that one that comes while the archive library's writer makes its
// temporary file, before the tool knows its name, waits until it does
// (POSIX; on Windows nothing to do).
void HoldInterrupts();
void ReleaseInterrupts();

// Makes standard input something that the tool opens by a path, for an
// IMAGE of "-": a regular file is read in place (POSIX: "/dev/stdin";
// Windows: the file's own path); anything else, such as a pipe, is copied
// into a new temporary file, which is removed when the program ends, also
// when a signal (on Windows a console event) ends it. Returns true with the
// path in `*path`; false with the reason in `*why`, nothing left behind.
bool StdinAsFile(std::string *path, std::string *why);

// True when the character set of the user's locale (LC_ALL, LC_CTYPE,
// LANG) is UTF-8, so that UTF-8 text shows as what it says. Always true on
// Windows, where the tool sets the console to UTF-8 while it runs.
bool LocaleIsUtf8();

// True when standard error, or standard output, is a terminal (a console).
bool StderrIsTerminal();
bool StdoutIsTerminal();

// True when `arg` asks for the help as programs of this system take it
// besides -h and --help: "/?" on Windows; nothing else on POSIX.
bool AsksForHelp(const char *arg);

// True when a write to standard output failed (with `error`, the errno it
// left) because standard output is a pipe whose reader has closed it. On
// Windows that is ERROR_NO_DATA or ERROR_BROKEN_PIPE, which the C library
// gives as EPIPE or EINVAL. Always false on POSIX, where such a write ends
// the process by SIGPIPE.
bool StdoutPipeClosed(int error);

// The width of the terminal on standard error, in columns; 80 when it
// cannot be told.
int StderrColumns();

// The path to hand to OpenLibrary for --plugin `name`: "./name" (".\name")
// when `name` has no folder in it and a file of that name is in the current
// folder, otherwise `name` as it is (searched for as the system searches).
std::string PluginPath(const char *name);

// The path to hand to a reader's Img_Open for the image at `path`. On
// Windows a reader opens its files with the narrow functions, which stop at
// MAX_PATH characters: a longer path is given in its short (8.3) form, when
// the volume has one that fits. `path` itself otherwise, and always on
// POSIX.
std::string ReaderPath(const char *path);

// True when `path` has a folder part ("dir/x", "./x"; on Windows also "\\"
// and a drive's ":").
bool HasFolder(const char *path);

// Opens the file at `path` for reading the way the library will (on Windows
// with the same share mode), without blocking and without making it a
// controlling terminal, reads nothing and closes it again. Returns true when
// it is a regular file that can be opened; false with the reason in `*why`
// (no such file, no access, in use for writing elsewhere). For something
// that is not a regular file `*why` is "'PATH' is not a regular file (a
// KIND)", KIND one of FIFO, folder, character device, block device, socket,
// and `*not_regular` (when given) is set.
bool CanOpenForReading(const char *path, std::string *why, bool *not_regular = nullptr);

// True when `a` and `b` name one existing file, links followed (POSIX: the
// same device and inode; Windows: the same volume serial number and file
// index).
bool SameFile(const char *a, const char *b);

// What the corpus index (tools/index) needs of the files it walks.

// What a path names, as lstat (or stat) tells it.
struct FileFacts {
    enum class Kind { kRegular, kFolder, kLink, kOther };
    Kind kind = Kind::kOther;   // kLink only when links are not followed
    uint64_t size = 0;          // bytes (st_size)
    int64_t mtime_ns = 0;       // modification time, nanoseconds since 1970 (UTC)
    uint64_t device = 0;        // with `inode`, tells the same file again (POSIX: st_dev and st_ino;
    uint64_t inode = 0;         // Windows: the volume serial number and the file index)
};

// Tells what `path` is, the link itself when `follow` is false (POSIX
// lstat; Windows: a symbolic link or junction is kLink), what it leads to
// otherwise. Returns true with `*facts` set; false with the system's words
// in `*why` and, when given, `*missing` set when nothing has that name.
bool LookAt(const std::string &path, bool follow, FileFacts *facts, std::string *why, bool *missing = nullptr);

// The names in the folder at `path` (without "." and ".."), as the system
// gives them: their bytes on POSIX, UTF-8 on Windows; in no set order.
// Returns true; false with the system's words in `*why`.
bool ListFolder(const std::string &path, std::vector<std::string> *names, std::string *why);

// `path` made absolute: POSIX joins a relative one to the working folder
// and takes out ".", repeated and trailing separators and ".." by the text
// alone, as Python's os.path.abspath does; Windows asks GetFullPathNameW.
// Returns true; false with the system's words in `*why` (no working folder).
bool AbsolutePath(const std::string &path, std::string *absolute, std::string *why);

// `name` inside the folder `folder` (absolute): "folder/name", with no
// separator doubled after a root ("/" and "C:\").
std::string JoinPath(const std::string &folder, const std::string &name);

// Reads the regular file at `path` from its start to its end, through
// `buffer` (`size` bytes), handing every piece to `piece`, which returns
// false to stop. Returns true when the end was reached; false with the
// system's words in `*why`, or "" when `piece` stopped it.
bool ReadWholeFile(const std::string &path, uint8_t *buffer, size_t size,
                   const std::function<bool(const uint8_t *data, size_t n)> &piece, std::string *why);

// From now on an interrupt (SIGINT, SIGTERM, SIGHUP; on Windows Ctrl+C and
// Ctrl+Break) sets `*stop` instead of ending the program, once: a second
// one ends the program at once (the signal's default action; on Windows the
// console's). For a run that stops at a point of its own choosing; `stop`
// must outlive the program.
void StopOnInterrupts(std::atomic<bool> *stop);

// True when the absolute paths `a` and `b` (as AbsolutePath and JoinPath
// make them) name the same file by their text alone: byte for byte on
// POSIX; on Windows without regard to case, as its file systems compare
// names.
bool SamePathText(const std::string &a, const std::string &b);

// The name under which SQLite opens the database at `path`, with the name
// of the VFS to open it with in `*vfs` (null: SQLite's default). On Windows
// a path too long for the plain form is given in the long one (\\?\), with
// SQLite's "win32-longpath" VFS, as the tools give the system such paths;
// otherwise, and always on POSIX, `path` as it is.
std::string DatabaseName(const std::string &path, const char **vfs);

// The functions from here to the end of the file are the tools' side of the
// archive library's output layer (the varnelo_output_* calls of
// varnelo_archive.h, whose rules they follow): os_output.cpp, the same on
// every system. An output or a folder that they open holds the layer's
// handle in `layer`.

// A new stream ("wb") on a duplicate of `stream`'s descriptor, which the
// caller closes; null when it cannot be made.
std::FILE *ReopenStream(std::FILE *stream);

// A file being written: a new temporary file beside the target, which
// CommitOutput renames over the target, or the target itself when that is
// not a regular file (a device, a FIFO, or the descriptor that a name such
// as /dev/stdout means), written in place.
struct Output {
    void *layer = nullptr; // the layer's VarneloOutput
    std::FILE *stream = nullptr;
    std::string target; // the file replaced (a link's final target) or written in place
    bool existed = false; // a file had the name at the open
    bool keep_existing = false; // publish without replacing anything that took the name meanwhile
    bool name_taken = false;    // set by OpenOutput or CommitOutput when keep_existing found the name taken
};

// Opens `path` for writing as Output describes, after removing the stale
// temporary files of its name beside it (SweepBeside). The path is walked
// once, through descriptors: a symbolic link is followed to the file it
// points to (which need not exist yet), except a link in a sticky,
// world-writable folder whose owner is neither the caller nor the folder's
// owner, in any part of the path; a link to something that is not a regular
// file is refused. "/dev/stdout", "/dev/stderr", "/dev/fd/N" and
// "/proc/self/fd/N" are the open descriptor, written in place. The new file
// gets the replaced file's permission bits when the caller owns that file,
// otherwise 0666 less the umask; set-user-ID, set-group-ID and sticky bits
// never. A file that replaces another is flushed to the disk before it is
// renamed, a new one only with `sync`. With `keep_existing` nothing is
// replaced: a name taken at the open or by the publish is refused
// (`name_taken`). Returns true; false with the reason in `*why`, and nothing
// left behind.
bool OpenOutput(const char *path, Output *out, std::string *why, bool sync = false, bool keep_existing = false);

// Removes the temporary files that an earlier run writing `path` left
// beside it (killed before it could) and that no process holds, with a line
// on standard error for each: "varnelo: removed 'PATH': a temporary file
// that an earlier run left behind".
void SweepBeside(const char *path);

// Closes the stream; for a temporary file, gives it its mode and renames it
// over the target, or, with keep_existing, to the target's name only when
// nothing has that name (renameat2 RENAME_NOREPLACE, or a hard link where the
// file system has no such rename; MoveFileEx without replacing on Windows).
// Returns true; false with the reason in `*why` (`name_taken` set when the
// name was taken), the temporary file removed and the target as it was.
bool CommitOutput(Output *out, std::string *why);

// Closes the stream and removes the temporary file; the target stays as it
// was (a target written in place keeps what was written).
void AbandonOutput(Output *out);

// A folder that receives new files, held open (by the layer) so that every
// file is made inside the folder that was checked.
struct OutputDir {
    void *layer = nullptr; // the layer's VarneloOutputDir
    std::string path;
};

// Creates the folder `path`, and any of its parents that is missing, as
// `mkdir -p` does (0777 less the umask on POSIX). Returns true when `path`
// is a folder afterwards (also when it was one before); false with the
// reason in `*why`, naming the part that could not be made.
bool MakeFolders(const char *path, std::string *why);

// Opens the existing folder at `path` (walked as OpenOutput walks a path,
// links included) and makes sure that files can be made in it (by making
// one and removing it again); then removes the stale temporary files in it,
// as SweepBeside does. Returns true; false with the reason in `*why`
// (missing, not a folder, not writable, a link that is not followed).
bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why);

// Closes the folder.
void CloseOutputDir(OutputDir *dir);

// True when something (a file, link or folder) of the name `name` is in
// `dir`; links are not followed.
bool ExistsInDir(const OutputDir &dir, const char *name);

// Creates the new file `name` (one path component, no separators) inside
// `dir`: exclusively, so an existing file, link or folder of that name is
// never opened, followed or overwritten. Returns the stream, or null with
// the reason in `*why` (`*exists` set when the name was taken).
std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why, bool *exists);

// Opens a temporary file in `dir` that CommitOutput renames over `name`,
// whatever `name` is now (a link is replaced, not followed); or, with
// `keep_existing`, gives `name` only when nothing has taken it by then. The
// mode follows OpenOutput's rules, and so does the flush to the disk
// (`sync` for a new file). Returns true; false with the reason in `*why`.
bool ReplaceInDir(const OutputDir &dir, const char *name, Output *out, std::string *why, bool keep_existing = false,
                  bool sync = false);

// Removes the file `name` from `dir`, after a failed write. Returns true
// when it is gone.
bool RemoveFromDir(const OutputDir &dir, const char *name);

// True when the entry `name` of `dir` (links not followed) is the file that
// `path` names.
bool SameFileInDir(const char *path, const OutputDir &dir, const char *name);

} // namespace varnelo::tool::os
