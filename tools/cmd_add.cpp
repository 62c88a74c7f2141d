// varnelo add: a new record at the end of the item table, its data after
// the last item.
#include "edit_cli.h"

namespace varnelo::tool {

int RunAdd(const Options &opt) { return RunEdit(opt, VARNELO_EDIT_ADD); }

} // namespace varnelo::tool
