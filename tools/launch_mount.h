// varnelo mount and varnelo umount: run varnelo-mount, the program beside
// this one that holds the FUSE code, so that varnelo needs no libfuse3.
// Where there is no such program the command says why.
#pragma once

#include "cli.h"

namespace varnelo::tool {

// Runs `varnelo mount IMAGE DIR [-f] [-o OPTION,...]` (opt.output holds the
// options) or `varnelo umount DIR`: varnelo-mount in place of this process.
// Returns only when it cannot be run: kUsage where mounting is not
// available in this build or on this system, kFailure when the program
// cannot be started; the reason told.
int RunMount(const Options &opt);

} // namespace varnelo::tool
