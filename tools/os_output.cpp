// The files the tool writes (os.h, from Output on): the archive library's
// output layer, whose rules hold for every command. Nothing here knows which
// system it runs on.
#include <cstdio>
#include <cstring>
#include <string>

#include "os.h"

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

namespace varnelo::tool::os {
namespace {

// Output and OutputDir hold their handle as void *, which keeps the archive library's types out of
// os.h; these overloads restore the type. The handle is null once the output was committed or
// abandoned, or the folder closed.
VarneloOutput *Layer(const Output &out) { return static_cast<VarneloOutput *>(out.layer); }
VarneloOutputDir *Layer(const OutputDir &dir) { return static_cast<VarneloOutputDir *>(dir.layer); }

// Tells of a stale temporary file that a sweep removed.
void TellSwept(void *, const char *path) {
    std::fprintf(stderr, "varnelo: removed '%s': a temporary file that an earlier run left behind\n", path);
}

// Takes over the layer's output `layer` into `*out`.
bool Opened(VarneloOutput *layer, Output *out, std::string *why) {
    out->layer = layer;
    out->stream = varnelo_output_stream(layer);
    // Without a stream the output is of no use to a caller, so it is discarded here and the handle
    // cleared: a false return leaves nothing to commit or abandon.
    if (out->stream == nullptr) {
        varnelo_output_discard(layer);
        out->layer = nullptr;
        *why = varnelo_archive_strerror(VARNELO_ARCHIVE_E_NO_MEMORY);
        return false;
    }
    VarneloOutputInfo info{};
    varnelo_output_info(layer, &info);
    out->existed = info.existed != 0;
    return true;
}

} // namespace

void SweepBeside(const char *path) { varnelo_output_sweep(path, &TellSwept, nullptr); }

bool OpenOutput(const char *path, Output *out, std::string *why, bool sync, bool keep_existing) {
    *out = Output{};
    out->target = path;
    out->keep_existing = keep_existing;
    // Runs before the open, so stale files are swept even when the open then fails.
    SweepBeside(path);
    VarneloOutput *layer = nullptr;
    VarneloOutputError error{};
    // Leaving out REPLACE is what makes keep_existing work: a taken name then comes back as an
    // error status, which sets name_taken below. FOLLOW and IN_PLACE are for paths that a user
    // gives; ReplaceInDir passes neither, since it replaces a link itself.
    const uint32_t flags = (keep_existing ? 0u : VARNELO_OUTPUT_REPLACE) | VARNELO_OUTPUT_FOLLOW |
                           VARNELO_OUTPUT_IN_PLACE | (sync ? VARNELO_OUTPUT_SYNC : 0u);
    if (varnelo_output_open(path, flags, &layer, &error) != VARNELO_ARCHIVE_OK) {
        out->name_taken = error.status == VARNELO_ARCHIVE_E_EXISTS;
        *why = error.reason;
        return false;
    }
    return Opened(layer, out, why);
}

bool CommitOutput(Output *out, std::string *why) {
    VarneloOutputError error{};
    // The handle is taken out of `*out` before the publish, so after success or failure alike
    // `*out` no longer refers to the layer's output or its stream. Write nothing to the stream
    // after this call.
    VarneloOutput *layer = Layer(*out);
    out->layer = nullptr;
    out->stream = nullptr;
    if (varnelo_output_publish(layer, &error) == VARNELO_ARCHIVE_OK) return true;
    out->name_taken = error.status == VARNELO_ARCHIVE_E_EXISTS;
    *why = error.reason;
    return false;
}

void AbandonOutput(Output *out) {
    varnelo_output_discard(Layer(*out));
    out->layer = nullptr;
    out->stream = nullptr;
}

// Opening with the MAKE flag does the work; the handle is not needed afterwards and is closed at
// once, while the folders stay.
bool MakeFolders(const char *path, std::string *why) {
    VarneloOutputDir *dir = nullptr;
    VarneloOutputError error{};
    if (varnelo_output_dir_open(path, VARNELO_OUTPUT_DIR_MAKE, &dir, &error) != VARNELO_ARCHIVE_OK) {
        *why = error.reason;
        return false;
    }
    varnelo_output_dir_close(dir);
    return true;
}

bool OpenOutputDir(const char *path, OutputDir *dir, std::string *why) {
    VarneloOutputDir *layer = nullptr;
    VarneloOutputError error{};
    if (varnelo_output_dir_open(path, 0, &layer, &error) != VARNELO_ARCHIVE_OK) {
        *why = error.reason;
        return false;
    }
    // Sweeps only a folder that could be opened. `*dir` is filled in after that, so a failed call
    // leaves it unchanged.
    varnelo_output_dir_sweep(layer, &TellSwept, nullptr);
    dir->layer = layer;
    dir->path = path;
    return true;
}

void CloseOutputDir(OutputDir *dir) {
    varnelo_output_dir_close(Layer(*dir));
    dir->layer = nullptr;
}

// A lookup that fails also gives false, so false does not prove that the name is free. CreateInDir
// settles that by its exclusive open.
bool ExistsInDir(const OutputDir &dir, const char *name) {
    uint32_t kind = VARNELO_ENTRY_NONE;
    return varnelo_output_dir_entry(Layer(dir), name, &kind, nullptr) == VARNELO_ARCHIVE_OK &&
           kind != VARNELO_ENTRY_NONE;
}

std::FILE *CreateInDir(const OutputDir &dir, const char *name, std::string *why, bool *exists) {
    VarneloOutput *layer = nullptr;
    VarneloOutputError error{};
    *exists = false;
    if (varnelo_output_open_in(Layer(dir), name, VARNELO_OUTPUT_EXCLUSIVE, &layer, &error) != VARNELO_ARCHIVE_OK) {
        *exists = error.status == VARNELO_ARCHIVE_E_EXISTS;
        *why = error.reason;
        return nullptr;
    }
    // The caller's own stream, on a descriptor of its own: the layer's file
    // keeps its name (made exclusively) and is let go.
    std::FILE *own = nullptr;
    std::FILE *stream = varnelo_output_stream(layer);
    // The duplicate must be made before the publish below, which ends the use of the layer's own
    // stream.
    if (stream != nullptr) own = ReopenStream(stream);
    if (own == nullptr) {
        varnelo_output_discard(layer);
        *why = varnelo_archive_strerror(VARNELO_ARCHIVE_E_NO_MEMORY);
        return nullptr;
    }
    // Published while still empty: the file has its final name before the caller writes a byte.
    // After a failed write the caller therefore has to close the stream and call RemoveFromDir.
    if (varnelo_output_publish(layer, &error) != VARNELO_ARCHIVE_OK) {
        // The duplicate is closed before the name is removed, so that this stream no longer holds
        // the file open.
        std::fclose(own);
        varnelo_output_dir_remove(Layer(dir), name, nullptr);
        *why = error.reason;
        return nullptr;
    }
    return own;
}

bool ReplaceInDir(const OutputDir &dir, const char *name, Output *out, std::string *why, bool keep_existing,
                  bool sync) {
    *out = Output{};
    out->target = name;
    out->keep_existing = keep_existing;
    VarneloOutput *layer = nullptr;
    VarneloOutputError error{};
    const uint32_t flags = (keep_existing ? 0u : VARNELO_OUTPUT_REPLACE) | (sync ? VARNELO_OUTPUT_SYNC : 0u);
    if (varnelo_output_open_in(Layer(dir), name, flags, &layer, &error) != VARNELO_ARCHIVE_OK) {
        *why = error.reason;
        return false;
    }
    return Opened(layer, out, why);
}

bool RemoveFromDir(const OutputDir &dir, const char *name) {
    return varnelo_output_dir_remove(Layer(dir), name, nullptr) == VARNELO_ARCHIVE_OK;
}

// A failed comparison counts as "not the same file", just as a real difference does.
bool SameFileInDir(const char *path, const OutputDir &dir, const char *name) {
    int32_t same = 0;
    return varnelo_output_dir_same_file(Layer(dir), name, path, &same) == VARNELO_ARCHIVE_OK && same != 0;
}

} // namespace varnelo::tool::os
