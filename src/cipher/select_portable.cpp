// Choosing the kernel on processors for which this build has no kernel of
// their own: the portable one.
#include "cipher/blocks.h"

namespace varnelo::cipher {

BlocksKernel SelectKernel() { return DecryptBlocksScalar4; }

} // namespace varnelo::cipher
