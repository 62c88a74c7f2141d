// A build without a SHA-256 library: no digests.
#include "digest.h"

namespace varnelo::tool {

struct Sha256::State {};

bool DigestAvailable() { return false; }

Sha256::~Sha256() = default;

bool Sha256::Start() { return false; }

bool Sha256::Add(const uint8_t *, size_t) { return false; }

std::string Sha256::Finish() { return ""; }

} // namespace varnelo::tool
