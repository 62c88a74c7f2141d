// varnelo_writer_watch_progress, a call for the project's own tools: built
// into the archive library's static form only.
//
// Written against the C library alone: no exception, no C++ runtime.
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "archive/writer_internal.h"

using varnelo::archive::writer::State;

// Returns OK with the listener noted; ARGUMENT for a null writer; STATE
// once the finish has begun.
VARNELO_ARCHIVE_API int32_t varnelo_writer_watch_progress(VarneloWriter *writer, VarneloWriteProgress listener,
                                                          void *context) {
    if (writer == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (writer->state != State::kOpen) return VARNELO_ARCHIVE_E_STATE;
    writer->progress = listener;
    writer->progresscontext = context;
    return VARNELO_ARCHIVE_OK;
}
