// The archive library's benchmarks (Linux), in the same run as the reader's
// so that each ratio compares two measurements taken side by side: reads at
// and off the block grid against Img_ReadItemData and against its own
// aligned reads, many threads on one archive against one, and the open
// against Img_Open.
#pragma once

#include <vector>

#include "summary.h"

namespace varnelo::bench {

// Registers the benchmarks, named "archive/...".
void RegisterArchive();

// Their rows of the ratio table, and their linear costs.
std::vector<Ratio> ArchiveRatios();
std::vector<Linear> ArchiveLinears();

} // namespace varnelo::bench
