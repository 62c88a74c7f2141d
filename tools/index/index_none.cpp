// varnelo index in a build without SQLite: it says so, and why
// (VARNELO_INDEX_WHY, from cmake/sqlite.cmake).
#include "index/index.h"

#include "cli.h"

namespace varnelo::tool::index {

int Run(const Request &) { return Fail(kUsage, "index is not available in this build: %s", VARNELO_INDEX_WHY); }

} // namespace varnelo::tool::index
