// A row of the tool's command table, compiled on its own: with its function
// it builds; without one (compiled with -DWITHOUT_FUNCTION) it must not.
#include "commands.h"

namespace varnelo::tool {

int RunExample(const Options &opt);

constexpr Command kExample = {
    .name = "example",
    .synopsis = "example IMAGE",
    .arguments = {.count = 1},
    .options = kForce,
#if !defined(WITHOUT_FUNCTION)
    .run = RunExample,
#endif
    .help = "usage: varnelo example IMAGE\n",
};
#if !defined(WITHOUT_FUNCTION)
static_assert(!kExample.run.takes_session);
#endif

} // namespace varnelo::tool
