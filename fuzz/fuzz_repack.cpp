// libFuzzer harness of unpack and pack in memory (repack_driver.cpp): the
// first check that does not hold aborts the run, so that libFuzzer keeps
// the input.
#include <cstdio>
#include <cstdlib>

#include "repack_driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const varnelo::fuzzing::RepackOutcome out = varnelo::fuzzing::DriveRepack(data, size);
    if (!out.failure.empty()) {
        std::fprintf(stderr, "varnelo fuzz_repack: %s\n", out.failure.c_str());
        std::abort();
    }
    return 0;
}
