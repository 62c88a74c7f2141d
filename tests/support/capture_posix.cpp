/*
 * Feeds the store by registering a plain function as the library's listener. The store is emptied
 * before attaching and after detaching; with a null set_listener nothing is captured.
 */
#include "support/capture_store.h"

namespace varnelo::testing {
namespace {
void Listener(const char *text) { StoreText(text); }
} // namespace

DebugCapture::DebugCapture(SetListenerFn set_listener) : set_listener_(set_listener) {
    ClearStore();
    if (set_listener_ != nullptr) set_listener_(Listener);
}

void DebugCapture::pause() {
    if (set_listener_ != nullptr) set_listener_(nullptr);
}

void DebugCapture::resume() {
    if (set_listener_ != nullptr) set_listener_(Listener);
}

DebugCapture::~DebugCapture() {
    if (set_listener_ != nullptr) set_listener_(nullptr);
    ClearStore();
}

} // namespace varnelo::testing
