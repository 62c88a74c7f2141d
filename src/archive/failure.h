// The failure records of the archive library's calls that take one
// (VarneloFailure in varnelo_archive.h), shared by the reader and the writer.
#pragma once

#include <cstdint>

#include "varnelo_archive.h"

namespace varnelo::archive {

// Starts a call's failure record, when it has one: checks the caller's size
// and zero-fills the record up to that size, keeping the size. Returns true
// (also for a null record); false for a record too small for this release's
// fields, which is then left as it was.
bool StartFailure(VarneloFailure *failure);

// Ends a call that takes a failure record: notes `status` and `syserror`
// and the reason (the system's words for `syserror`, else `why`, else
// varnelo_archive_strerror()'s sentence; nothing on success). Accepts a null
// record. Returns `status`.
int32_t EndFailure(VarneloFailure *failure, int32_t status, int32_t syserror, const char *why);

} // namespace varnelo::archive
