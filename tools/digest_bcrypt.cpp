// SHA-256 through Windows' BCrypt (bcrypt.dll, a system DLL).
#include "digest.h"

#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <new>
#include <vector>

#include "names.h"

namespace varnelo::tool {
namespace {

// Computes SHA-256 through a BCrypt provider and one hash handle per digest. Start opens the
// provider on first use and keeps it, with the hash's buffer, for later digests. The handle lives
// until Finish, a failed Add, another Start or the destructor destroys it, and while it is null
// Add and Finish refuse.
bool Succeeded(NTSTATUS status) { return status >= 0; }

} // namespace

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm = nullptr; // the SHA-256 provider, kept from one digest to the next
    BCRYPT_HASH_HANDLE hash = nullptr;     // the digest in progress; null when none is begun
    // BCrypt works inside this buffer while hash is set, so it must not be resized or freed before
    // BCryptDestroyHash.
    std::vector<UCHAR> object;             // the hash object's memory, BCRYPT_OBJECT_LENGTH bytes
};

bool DigestAvailable() { return true; }

Sha256::~Sha256() {
    if (state_ == nullptr) return;
    // The hash goes before the provider it was made from and before delete frees its buffer.
    if (state_->hash != nullptr) BCryptDestroyHash(state_->hash);
    if (state_->algorithm != nullptr) BCryptCloseAlgorithmProvider(state_->algorithm, 0);
    delete state_;
}

bool Sha256::Start() {
    if (state_ == nullptr) state_ = new (std::nothrow) State;
    if (state_ == nullptr) return false;
    if (state_->hash != nullptr) {
        BCryptDestroyHash(state_->hash);
        state_->hash = nullptr;
    }
    // The provider is stored only once the buffer is sized, so a non-null algorithm means object
    // is ready; after a failure the next Start tries again.
    if (state_->algorithm == nullptr) {
        BCRYPT_ALG_HANDLE algorithm = nullptr;
        if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) return false;
        DWORD size = 0;
        ULONG got = 0;
        if (!Succeeded(BCryptGetProperty(algorithm, BCRYPT_OBJECT_LENGTH, reinterpret_cast<PUCHAR>(&size),
                                         sizeof size, &got, 0))) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
            return false;
        }
        try {
            state_->object.resize(size);
        } catch (const std::bad_alloc &) {
            BCryptCloseAlgorithmProvider(algorithm, 0);
            return false;
        }
        state_->algorithm = algorithm;
    }
    // No secret is passed, so this is a plain digest, not an HMAC.
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!Succeeded(BCryptCreateHash(state_->algorithm, &hash, state_->object.data(),
                                    static_cast<ULONG>(state_->object.size()), nullptr, 0, 0)))
        return false;
    state_->hash = hash;
    return true;
}

bool Sha256::Add(const uint8_t *data, size_t n) {
    if (state_ == nullptr || state_->hash == nullptr) return false;
    // BCryptHashData takes a ULONG count.
    while (n > 0) {
        // Steps of at most 1 GiB: 2.5 GiB goes as 1, 1 and 0.5, where casting a whole 4 GiB count
        // would give 0.
        const ULONG step = static_cast<ULONG>(std::min<size_t>(n, 1u << 30));
        if (!Succeeded(BCryptHashData(state_->hash, const_cast<PUCHAR>(data), step, 0))) {
            // Ending the digest here makes a later Finish return "" instead of a digest of partial
            // data.
            BCryptDestroyHash(state_->hash);
            state_->hash = nullptr;
            return false;
        }
        data += step;
        n -= step;
    }
    return true;
}

std::string Sha256::Finish() {
    if (state_ == nullptr || state_->hash == nullptr) return "";
    UCHAR digest[32];
    const bool ok = Succeeded(BCryptFinishHash(state_->hash, digest, sizeof digest, 0));
    BCryptDestroyHash(state_->hash);
    state_->hash = nullptr;
    return ok ? HexBytes(digest, sizeof digest) : "";
}

} // namespace varnelo::tool
