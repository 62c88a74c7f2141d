/* The public header compiles as strict C. */
#include "varnelo.h"

typedef char slots_are_six_pointers[sizeof(ImageOps) == 6 * sizeof(void *) ? 1 : -1];

const ImageOps *header_c_probe(void) { return GetInterface(VARNELO_INTERFACE_ID); }
