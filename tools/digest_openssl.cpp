// SHA-256 through OpenSSL's libcrypto (EVP).
#include "digest.h"

#include <openssl/evp.h>

#include <new>

#include "names.h"

namespace varnelo::tool {

// Keeps one EVP context per Sha256 object and initialises it afresh for each digest. The begun
// flag is the gate: Start sets it, Finish or a failed library call clears it, and without it Add
// and Finish refuse.
struct Sha256::State {
    EVP_MD_CTX *context = nullptr; // from EVP_MD_CTX_new, kept from one digest to the next
    bool begun = false;            // a digest is in progress
};

bool DigestAvailable() { return true; }

Sha256::~Sha256() {
    if (state_ == nullptr) return;
    EVP_MD_CTX_free(state_->context);
    delete state_;
}

bool Sha256::Start() {
    if (state_ == nullptr) state_ = new (std::nothrow) State;
    if (state_ == nullptr) return false;
    if (state_->context == nullptr) state_->context = EVP_MD_CTX_new();
    // Initialising again drops a digest in progress; a context that could not be allocated is
    // tried again by the next Start.
    state_->begun = state_->context != nullptr && EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr) == 1;
    return state_->begun;
}

bool Sha256::Add(const uint8_t *data, size_t n) {
    if (state_ == nullptr || !state_->begun) return false;
    state_->begun = EVP_DigestUpdate(state_->context, data, n) == 1;
    return state_->begun;
}

std::string Sha256::Finish() {
    if (state_ == nullptr || !state_->begun) return "";
    // Cleared first, because the context takes no more data after EVP_DigestFinal_ex until Start
    // initialises it.
    state_->begun = false;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(state_->context, digest, &length) != 1 || length != 32) return "";
    return HexBytes(digest, length);
}

} // namespace varnelo::tool
