// What add, remove and rename share: the record an edit names, the writer
// on the library's varnelo_writer_edit(), the output (IMAGE itself without
// -o, published once whole) and the lines they print.
#pragma once

#include <cstdint>

#include "cli.h"

namespace varnelo::tool {

// Runs an edit of `kind` (VARNELO_EDIT_*) as the command line `opt` asks:
// add IMAGE MAIN SUB FILE; remove IMAGE (MAIN SUB | --index N); rename
// IMAGE (MAIN SUB | --index N) NEWMAIN NEWSUB. Returns the exit code, the
// reason told.
int RunEdit(const Options &opt, uint32_t kind);

} // namespace varnelo::tool
