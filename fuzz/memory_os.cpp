// The one system function of the tool that its container reading needs,
// for the fuzz harness: the container is an in-memory file of the test
// platform layer, which the system cannot see, so the open is left to it.
#include "os.h"

namespace varnelo::tool::os {

bool CanOpenForReading(const char *path, std::string *why, bool *not_regular) {
    if (not_regular != nullptr) *not_regular = false;
    if (path != nullptr && path[0] != '\0') return true;
    if (why != nullptr) *why = "no path";
    return false;
}

} // namespace varnelo::tool::os
