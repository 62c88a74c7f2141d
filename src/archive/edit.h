// What the edits of a container's records (edit.cpp) need of the archive
// and of the writer, beyond the public calls.
#pragma once

#include <cstddef>
#include <cstdint>

#include "varnelo_archive.h"

namespace varnelo::archive {

// Reads the archive's stored bytes [position, position + length) as they
// are (not deciphered). Returns true with the count in `*got` (short only
// at the file's end); false with the system's code in `*syserror`.
bool ReadStored(const VarneloArchive *archive, uint64_t position, void *buffer, size_t length, size_t *got,
                int32_t *syserror);

// True when `writer` has been given nothing yet: no header, layout, record,
// record source or raw run, and no finish.
bool WriterUntouched(const VarneloWriter *writer);

// True when the writer writes an enciphered container.
bool WriterEnciphered(const VarneloWriter *writer);

// Sets the writer's message (varnelo_writer_message) to `text`.
void WriterSay(VarneloWriter *writer, const char *text);

// Hands `block` (`bytes` long, from platform::MemAlloc) to the writer,
// which frees it with itself: state that its sources read until the finish.
void WriterKeep(VarneloWriter *writer, void *block, size_t bytes);

} // namespace varnelo::archive
