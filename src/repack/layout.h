// The layout of a container packed again (Pack of repack.h, first step):
// where each record's bytes go, and how far everything else moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "repack/repack.h"

namespace varnelo::repack {

// A record's place in the old layout and the new.
struct Placement {
    uint64_t offset = 0;   // old offset
    uint64_t held = 0;     // old held bytes
    uint64_t oldfoot = 0;  // the bytes a change gives up (its region, and stored bytes past it)
    uint64_t newsize = 0;  // bytes of data in the new container
    uint64_t newfoot = 0;  // bytes it takes there (data, then tail or the rest of the block)
    bool resized = false;  // changed, or the form changes
    bool inplace = false;  // keeps its place, later bytes shift by `delta`
    bool append = false;   // goes after everything else
    int64_t delta = 0;     // for `inplace`: the shift of what follows it
    uint64_t newoffset = 0;
    uint32_t storelen = 0, filelen = 0;
    uint32_t taillength = 0;
};

// The placements of every record and the shifts of the bytes between them.
struct Layout {
    std::vector<Placement> placements; // one per record
    // (end of old bytes, shift of what lies from there on), in order, and
    // the sums of the shifts up to each
    std::vector<std::pair<uint64_t, int64_t>> shifts;
    std::vector<int64_t> sums;
    uint64_t tableoffset = 0; // the item table's old offset
    uint64_t filesize = 0;    // the new container's length

    // Puts the shifts in order and sums them up.
    void SortShifts();
    // Where a byte that lies at `x` of the old container, after every change
    // that ends at or before it, lies in the new one.
    uint64_t Moved(uint64_t x) const;
};

// Works out the placements of `manifest`'s records for `items` (one per
// record) in a container of the form `enciphered`, as Pack describes.
// Returns true with them in `*layout`; false with the reason in `*why` and
// VARNELO_ARCHIVE_E_LIMIT in `*status` when the change cannot be made
// without altering what another record reads.
bool PlanLayout(const Manifest &manifest, const std::vector<ItemSource> &items, bool enciphered, Layout *layout,
                int32_t *status, std::string *why);

} // namespace varnelo::repack
