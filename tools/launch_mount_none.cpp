// varnelo mount in a build without libfuse3 (the aarch64 cross build among
// them): varnelo-mount is not built.
#include "launch_mount.h"

namespace varnelo::tool {

int RunMount(const Options &opt) {
    return Fail(kUsage, "%s is not available in this build: varnelo-mount is built only where libfuse3 (FUSE 3) is "
                        "found, on Linux x86-64", opt.command.c_str());
}

} // namespace varnelo::tool
