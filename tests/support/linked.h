// What the white-box tests use to reach the statically linked core's debug
// channel.
#pragma once

#include "support/capture.h"
#include "varnelo.h"

namespace varnelo::testing {

inline SetListenerFn LinkedListener() {
#if defined(_WIN32)
    return nullptr;
#else
    return &SetDebugListener;
#endif
}

} // namespace varnelo::testing
