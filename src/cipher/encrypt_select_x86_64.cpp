// Choosing the encryption kernel on x86-64, by the same processor checks as
// the decryption kernels (select_x86_64.cpp).
#include "cipher/blocks_x86.h"
#include "cipher/encrypt.h"
#include "cipher/encrypt_x86.h"

namespace varnelo::cipher {

// AVX-512 first, then AVX2, then the portable kernel.
EncryptKernel SelectEncryptKernel() {
    if (CpuHasAvx512()) return EncryptBlocksAvx512;
    if (CpuHasAvx2()) return EncryptBlocksAvx2;
    return EncryptBlocksScalar4;
}

} // namespace varnelo::cipher
