// Captures the library's debug output channel for the length of a test: on
// Windows with a vectored exception handler for the debug-print exceptions,
// on POSIX through the library's listener export.
#pragma once

#include <string>
#include <vector>

namespace varnelo::testing {

using SetListenerFn = void (*)(void (*listener)(const char *text));

class DebugCapture {
public:
    // On POSIX `set_listener` is the library's SetDebugListener (linked in, or
    // found in the loaded library); on Windows it is not used and may be null.
    explicit DebugCapture(SetListenerFn set_listener);
    ~DebugCapture();
    DebugCapture(const DebugCapture &) = delete;
    DebugCapture &operator=(const DebugCapture &) = delete;

    // Every text sent since the capture began (or since clear()), in order,
    // one entry per channel call.
    std::vector<std::string> texts() const;
    void clear();

    // Detaches the capture from the channel and attaches it again, keeping
    // what it holds: a text sent in between reaches nobody.
    void pause();
    void resume();

private:
    SetListenerFn set_listener_;
    void *handler_ = nullptr;
};

} // namespace varnelo::testing
