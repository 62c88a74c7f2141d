#include "cipher/context.h"

#include <cstring>

#include "cipher/rc6.h"
#include "platform/platform.h"

namespace varnelo::cipher {
namespace {

// The container format's key material. Key k is 32 bytes: bytes 0 to 30 hold
// kKeyFill[k] and byte 31 holds kKeyTag[k]. These are constants of the file
// format (every enciphered container is made with them), not secrets.
constexpr uint8_t kKeyFill[kContextCount] = {0x00, 0x00, 0x00};
constexpr uint8_t kKeyTag[kContextCount] = {0x69, 0x6D, 0x67}; // 'i', 'm', 'g'
constexpr int32_t kKeyBytes = 32;

} // namespace

bool SetUpContexts(CipherContext (&contexts)[kContextCount]) {
    for (int k = 0; k < kContextCount; ++k) {
        CipherContext &ctx = contexts[k];
        ctx.schedule = nullptr;
        ctx.setup = setup;
        ctx.decrypt = decrypt;
        ctx.release = release;

        uint8_t key[kKeyBytes];
        std::memset(key, kKeyFill[k], sizeof key);
        key[kKeyBytes - 1] = kKeyTag[k];
        ctx.schedule = ctx.setup(key, &kKeyBytes);
        platform::SecureZero(key, sizeof key);

        if (ctx.schedule == nullptr) {
            for (int done = 0; done < k; ++done) {
                contexts[done].release(contexts[done].schedule);
                contexts[done].schedule = nullptr;
            }
            return false;
        }
    }
    return true;
}

void ReleaseContexts(CipherContext (&contexts)[kContextCount]) {
    for (CipherContext &ctx : contexts) {
        if (ctx.schedule != nullptr && ctx.release != nullptr) ctx.release(ctx.schedule);
        ctx.schedule = nullptr;
    }
}

} // namespace varnelo::cipher
