// varnelo rename: a record's tags replaced, nothing else.
#include "edit_cli.h"

namespace varnelo::tool {

int RunRename(const Options &opt) { return RunEdit(opt, VARNELO_EDIT_RENAME); }

} // namespace varnelo::tool
