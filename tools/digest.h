// SHA-256 digests of item bytes, by the system's own implementation:
// OpenSSL's libcrypto on Linux (digest_openssl.cpp), BCrypt on Windows
// (digest_bcrypt.cpp). A build without either (the 64-bit Arm cross build,
// which has no libcrypto for that processor) takes digest_none.cpp, and
// the tool refuses --sha256 there. The build picks one file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnelo::tool {

// True when this build can compute digests.
bool DigestAvailable();

// One SHA-256 computed over bytes that come in pieces.
class Sha256 {
public:
    Sha256() = default;
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    // Begins a new digest, dropping one in progress. Returns true; false
    // when the library refuses (out of memory, or no digests in this build).
    bool Start();

    // Adds `n` bytes to the digest begun. Returns true; false when no digest
    // is begun or the library refuses.
    bool Add(const uint8_t *data, size_t n);

    // Ends the digest begun. Returns its 32 bytes as 64 lower-case hex
    // digits; "" when no digest is begun or the library refuses.
    std::string Finish();

private:
    struct State;
    State *state_ = nullptr; // the library's objects; null between digests
};

} // namespace varnelo::tool
