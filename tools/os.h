// What the reference host needs from the operating system, in one small
// interface: loading a plug-in, hearing the debug output channel, the
// standard streams and the files it reads and writes. The build picks one
// implementation, os_posix.cpp or os_windows.cpp; nothing else in the tool
// knows which system it runs on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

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

// True when standard error is a terminal.
bool StderrIsTerminal();

// Opens the file at `path` for reading the way the library will (on Windows
// with the same share mode), reads nothing and closes it again. Returns
// true when it can be opened; false with the reason in `*why` (no such file,
// no access, a folder, in use for writing elsewhere).
bool CanOpenForReading(const char *path, std::string *why);

// True when `a` and `b` name one existing file (POSIX: the same device and
// inode). Windows needs no such test: the library's share mode already keeps
// an open image from being opened for writing.
bool SameFile(const char *a, const char *b);

// Creates or truncates the file at `path` for writing, binary. Returns the
// stream, or null with the reason in `*why`.
std::FILE *CreateOutput(const char *path, std::string *why);

// A folder that receives new files, held open on POSIX so that every file is
// made inside the folder that was checked.
struct OutputDir {
    std::string path;
    intptr_t native = -1; // POSIX: the folder's descriptor
};

// Opens the folder at `path`, creating it (one level) when it does not
// exist. Returns true; false with the reason in `*why`.
bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why);

// Closes the folder.
void CloseOutputDir(OutputDir *dir);

// Creates the new file `name` (one path component, no separators) inside
// `dir`: exclusively, so an existing file, link or folder of that name is
// never opened, followed or overwritten. Returns the stream, or null with
// the reason in `*why`.
std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why);

// Removes the file `name` from `dir`, after a failed write. Returns true
// when it is gone.
bool RemoveFromDir(const OutputDir &dir, const char *name);

} // namespace varnelo::tool::os
