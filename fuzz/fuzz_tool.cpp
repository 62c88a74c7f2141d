// libFuzzer harness of the reference host's container reading: every input
// goes through the tool driver (tool_driver.cpp), and the first check that
// does not hold aborts the run, so that libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const varnelo::fuzzing::Outcome out = varnelo::fuzzing::DriveTool(data, size);
    if (!out.clean) {
        std::fprintf(stderr, "varnelo fuzz_tool: %s\n", out.failure.c_str());
        std::abort();
    }
    return 0;
}
