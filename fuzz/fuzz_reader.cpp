// libFuzzer harness: every input goes through the shared driver, served from
// memory by the test platform layer, and any disagreement with the model,
// write outside the bytes a read may place, outstanding allocation or open
// file aborts the run, so that libFuzzer keeps the input as a crash.
#include <cstdio>
#include <cstdlib>

#include "driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const varnelo::fuzzing::Outcome out = varnelo::fuzzing::Drive(data, size, "");
    if (!out.clean) {
        std::fprintf(stderr, "varnelo fuzz: %s\n", out.failure.c_str());
        std::abort();
    }
    return 0;
}
