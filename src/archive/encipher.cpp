// The writer's enciphering: the cipher's EncryptBlocks, which runs the
// fastest encryption kernel this processor has.
#include "archive/encipher.h"

#include "cipher/encrypt.h"

namespace varnelo::archive {

int32_t EncipherBlocks(const uint32_t *schedule, uint8_t *data, size_t count) {
    return cipher::EncryptBlocks(schedule, data, data, count);
}

} // namespace varnelo::archive
