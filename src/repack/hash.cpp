// XXH64 of the manifest's records and item files (Hash64 of repack.h), on
// libxxhash.
#include "repack/repack.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace varnelo::repack {

// libxxhash's state lives in the object's own bytes, so that the header
// needs no xxhash.h and nothing here allocates.
namespace {
static_assert(sizeof(XXH64_state_t) <= sizeof(Hash64) && alignof(XXH64_state_t) <= 8);
XXH64_state_t *State(unsigned char *bytes) { return reinterpret_cast<XXH64_state_t *>(bytes); }
const XXH64_state_t *State(const unsigned char *bytes) { return reinterpret_cast<const XXH64_state_t *>(bytes); }
} // namespace

Hash64::Hash64() { XXH64_reset(State(state_), 0); }

void Hash64::Update(const uint8_t *data, size_t length) {
    if (length > 0) XXH64_update(State(state_), data, length);
}

uint64_t Hash64::Digest() const { return XXH64_digest(State(state_)); }

} // namespace varnelo::repack
