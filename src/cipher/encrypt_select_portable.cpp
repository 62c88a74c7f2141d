// Choosing the encryption kernel on processors for which this build has no
// kernel of their own: the portable one.
#include "cipher/encrypt.h"

namespace varnelo::cipher {

EncryptKernel SelectEncryptKernel() { return EncryptBlocksScalar4; }

} // namespace varnelo::cipher
