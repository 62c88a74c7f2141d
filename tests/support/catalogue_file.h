// A container's catalogue read from a path, for tests of the catalogue
// reading that start from a file rather than an open handle.
#pragma once

#include <cstdint>

#include "container/catalogue.h"

namespace varnelo::testing {

struct Catalogue {
    uint8_t header[container::kHeaderBytes]; // in plain form
    uint8_t *itemtable;                      // itemcount records in plain form (an empty block for none)
    uint32_t itemcount;
    uint32_t encrypted; // 0 plain, 1 enciphered
    uint64_t filesize;  // the file's size when it was read
};

// Opens `path` read-only, sets up the three cipher contexts, reads the
// catalogue with container::ReadCatalogue and learns the file's size; then
// closes the file and releases the contexts. On success returns kOk and
// fills `out`, which the caller gives back with FreeCatalogue. On failure
// returns the reason (kCannotOpen also for a null or empty path, kOutOfMemory
// when the contexts cannot be set up) and leaves `out` zero-filled with
// nothing held. `detail` may be null.
container::CatalogueStatus LoadCatalogue(const char *path, Catalogue *out, container::CatalogueDetail *detail);

// Frees what LoadCatalogue allocated and zero-fills `catalogue`. Accepts null
// and an already freed or zero-filled catalogue.
void FreeCatalogue(Catalogue *catalogue);

} // namespace varnelo::testing
