// The tools' output calls (varnelo_output_*, the section of
// varnelo_archive.h behind VARNELO_ARCHIVE_TOOLS_ONLY): the arguments
// checked, then the platform's output layer (platform/output.h). Built into
// the archive library's static form only.
#include <cstring>

#include "platform/output.h"

namespace {

namespace platform = varnelo::platform;

// The bits varnelo_output_open accepts. Others are refused before the platform layer runs, so a
// flag added to the interface is turned down until it is listed here too.
constexpr uint32_t kOpenFlags = VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_FOLLOW | VARNELO_OUTPUT_IN_PLACE |
                                VARNELO_OUTPUT_SYNC;
// FOLLOW and IN_PLACE are left out here and EXCLUSIVE is let in, so the two open calls need
// separate masks.
constexpr uint32_t kOpenInFlags = VARNELO_OUTPUT_REPLACE | VARNELO_OUTPUT_SYNC | VARNELO_OUTPUT_EXCLUSIVE;

// Clears `*error` for a call that starts.
void Begin(VarneloOutputError *error) {
    // The error structure is optional; without one, the returned status is all the caller gets.
    if (error == nullptr) return;
    error->status = VARNELO_ARCHIVE_OK;
    error->syserror = 0;
    error->reason[0] = '\0';
}

// The status of a call that ended with `ok`.
int32_t Result(bool ok, const VarneloOutputError *error, const VarneloOutputError &own) {
    // On failure the status is read from the structure the platform layer was given: the caller's,
    // or `own` where the caller had none. A call must therefore hand the platform layer the same
    // one of the two.
    if (ok) return VARNELO_ARCHIVE_OK;
    return error != nullptr ? error->status : own.status;
}

// Refuses a call's arguments: ARGUMENT, with its sentence.
int32_t Refuse(VarneloOutputError *error) {
    // The platform layer has not run when a call is refused, so there is no system code to pass on
    // and syserror is 0.
    if (error != nullptr) {
        error->status = VARNELO_ARCHIVE_E_ARGUMENT;
        error->syserror = 0;
        std::snprintf(error->reason, sizeof error->reason, "%s", varnelo_archive_strerror(VARNELO_ARCHIVE_E_ARGUMENT));
    }
    return VARNELO_ARCHIVE_E_ARGUMENT;
}

// The public handle types only stand for the platform objects: the open calls cast one way, these
// helpers cast back. A handle must therefore come from the matching open call.
platform::OutputFile *File(VarneloOutput *output) { return reinterpret_cast<platform::OutputFile *>(output); }
platform::OutputFolder *Folder(VarneloOutputDir *dir) { return reinterpret_cast<platform::OutputFolder *>(dir); }
const platform::OutputFolder *Folder(const VarneloOutputDir *dir) {
    return reinterpret_cast<const platform::OutputFolder *>(dir);
}

} // namespace

extern "C" {

VARNELO_ARCHIVE_API int32_t varnelo_output_open(const char *path, uint32_t flags, VarneloOutput **output,
                                                VarneloOutputError *error) {
    Begin(error);
    // Cleared before the arguments are checked, so that a refused call leaves null behind and not
    // an old handle.
    if (output != nullptr) *output = nullptr;
    if (path == nullptr || path[0] == '\0' || output == nullptr || (flags & ~kOpenFlags) != 0) return Refuse(error);
    VarneloOutputError own{};
    VarneloOutputError *into = error != nullptr ? error : &own;
    platform::OutputFile *file = nullptr;
    // The two nulls are the listener and its context, where the writer passes its own Announce();
    // a file opened here has no listener of its own.
    const bool ok = platform::OpenOutputFile(path, flags, nullptr, nullptr, &file, into);
    *output = reinterpret_cast<VarneloOutput *>(file);
    return Result(ok, error, own);
}

VARNELO_ARCHIVE_API int32_t varnelo_output_open_in(VarneloOutputDir *dir, const char *name, uint32_t flags,
                                                   VarneloOutput **output, VarneloOutputError *error) {
    Begin(error);
    if (output != nullptr) *output = nullptr;
    // An empty name passes this check, unlike an empty path in varnelo_output_open, and goes on to
    // the platform call as it is.
    if (dir == nullptr || name == nullptr || output == nullptr || (flags & ~kOpenInFlags) != 0) return Refuse(error);
    VarneloOutputError own{};
    VarneloOutputError *into = error != nullptr ? error : &own;
    platform::OutputFile *file = nullptr;
    const bool ok = platform::OpenOutputFileIn(Folder(dir), name, flags, &file, into);
    *output = reinterpret_cast<VarneloOutput *>(file);
    return Result(ok, error, own);
}

VARNELO_ARCHIVE_API FILE *varnelo_output_stream(VarneloOutput *output) {
    return output != nullptr ? platform::OutputFileStream(File(output)) : nullptr;
}

VARNELO_ARCHIVE_API int32_t varnelo_output_info(const VarneloOutput *output, VarneloOutputInfo *info) {
    // There is no error structure here, so a refusal is told by the status alone and `info` stays
    // as it was.
    if (output == nullptr || info == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    platform::DescribeOutputFile(reinterpret_cast<const platform::OutputFile *>(output), info);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_output_publish(VarneloOutput *output, VarneloOutputError *error) {
    Begin(error);
    if (output == nullptr) return Refuse(error);
    VarneloOutputError own{};
    // The writer gives up its own handle before this same platform call and does not discard it
    // after a failure, so treat the handle as spent whatever the result.
    const bool ok = platform::PublishOutputFile(File(output), error != nullptr ? error : &own);
    return Result(ok, error, own);
}

VARNELO_ARCHIVE_API void varnelo_output_discard(VarneloOutput *output) {
    // Null is ignored, so cleanup code may call this after an open that gave no file.
    if (output != nullptr) platform::DiscardOutputFile(File(output));
}

VARNELO_ARCHIVE_API int32_t varnelo_output_standard_stream(const char *path) {
    return platform::StandardStreamOf(path);
}

VARNELO_ARCHIVE_API int32_t varnelo_output_stream_of(const char *path) { return platform::OutputStreamOf(path); }

VARNELO_ARCHIVE_API int32_t varnelo_output_dir_open(const char *path, uint32_t flags, VarneloOutputDir **dir,
                                                    VarneloOutputError *error) {
    Begin(error);
    if (dir != nullptr) *dir = nullptr;
    if (path == nullptr || path[0] == '\0' || dir == nullptr || (flags & ~VARNELO_OUTPUT_DIR_MAKE) != 0)
        return Refuse(error);
    VarneloOutputError own{};
    platform::OutputFolder *folder = nullptr;
    const bool ok = platform::OpenOutputFolder(path, flags, &folder, error != nullptr ? error : &own);
    *dir = reinterpret_cast<VarneloOutputDir *>(folder);
    return Result(ok, error, own);
}

VARNELO_ARCHIVE_API void varnelo_output_dir_close(VarneloOutputDir *dir) {
    if (dir != nullptr) platform::CloseOutputFolder(Folder(dir));
}

VARNELO_ARCHIVE_API int32_t varnelo_output_dir_entry(const VarneloOutputDir *dir, const char *name, uint32_t *kind,
                                                     VarneloOutputError *error) {
    Begin(error);
    // A refusal here leaves `*kind` as it was, so callers must look at the status before they read
    // it.
    if (dir == nullptr || name == nullptr || kind == nullptr) return Refuse(error);
    VarneloOutputError own{};
    const bool ok = platform::LookInOutputFolder(Folder(dir), name, kind, error != nullptr ? error : &own);
    return Result(ok, error, own);
}

VARNELO_ARCHIVE_API int32_t varnelo_output_dir_same_file(const VarneloOutputDir *dir, const char *name,
                                                         const char *path, int32_t *same) {
    if (dir == nullptr || name == nullptr || path == nullptr || same == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *same = platform::SameFileInOutputFolder(Folder(dir), name, path) ? 1 : 0;
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_output_dir_remove(VarneloOutputDir *dir, const char *name,
                                                      VarneloOutputError *error) {
    Begin(error);
    if (dir == nullptr || name == nullptr) return Refuse(error);
    VarneloOutputError own{};
    const bool ok = platform::RemoveFromOutputFolder(Folder(dir), name, error != nullptr ? error : &own);
    return Result(ok, error, own);
}

VARNELO_ARCHIVE_API int32_t varnelo_output_sweep(const char *path, VarneloOutputSwept swept, void *context) {
    if (path == nullptr || path[0] == '\0') return VARNELO_ARCHIVE_E_ARGUMENT;
    // The sweep takes a path or an open folder, and the one not used is null. OK says only that
    // the arguments were accepted; nothing of the sweep's outcome goes into the status.
    platform::SweepOutputTemps(path, nullptr, swept, context);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_output_dir_sweep(VarneloOutputDir *dir, VarneloOutputSwept swept,
                                                     void *context) {
    if (dir == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    platform::SweepOutputTemps(nullptr, Folder(dir), swept, context);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API void varnelo_output_watch_temp(VarneloTempListener listener, void *context) {
    // No handle goes with this listener, so it is not bound to one output;
    // varnelo_writer_watch_temp sets one for a single writer.
    platform::WatchOutputTemps(listener, context);
}

VARNELO_ARCHIVE_API void varnelo_output_set_probe(VarneloOutputProbe probe, void *context) {
    platform::SetOutputProbe(probe, context);
}

} // extern "C"
