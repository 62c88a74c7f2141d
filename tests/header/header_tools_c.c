/* The archive header's section for the project's own tools compiles as
 * strict C, also when the header came in before without it. */
#include "varnelo_archive.h"
#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

typedef char reason_is_a_sentence[sizeof(((VarneloOutputError *)0)->reason) >= 256 ? 1 : -1];

int32_t header_tools_probe(const char *path) { return varnelo_output_standard_stream(path); }
