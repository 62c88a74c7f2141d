// varnelo mount on Windows: there is no FUSE. A mount there would stand on
// WinFsp or on the Projected File System (ProjFS), which this tool does not
// use.
#include "launch_mount.h"

namespace varnelo::tool {

int RunMount(const Options &opt) {
    return Fail(kUsage, "%s is not available on Windows: a mount there would stand on WinFsp or the Projected File "
                        "System (ProjFS); use extract-all", opt.command.c_str());
}

} // namespace varnelo::tool
