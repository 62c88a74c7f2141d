// The public header compiles as strict C++.
#include "varnelo.h"

static_assert(sizeof(ImageOps) == 6 * sizeof(void *), "six pointers and nothing else");

const ImageOps *header_cpp_probe() { return GetInterface(VARNELO_INTERFACE_ID); }
