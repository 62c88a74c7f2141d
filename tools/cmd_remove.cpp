// varnelo remove: a record out of the item table, its data left unclaimed.
#include "edit_cli.h"

namespace varnelo::tool {

int RunRemove(const Options &opt) { return RunEdit(opt, VARNELO_EDIT_REMOVE); }

} // namespace varnelo::tool
