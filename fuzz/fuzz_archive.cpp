// libFuzzer harness of the archive library opened from memory: every input
// goes through the archive driver (archive_driver.cpp), and the first check
// that does not hold aborts the run, so that libFuzzer keeps the input.
#include <cstdio>
#include <cstdlib>

#include "driver.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const varnelo::fuzzing::Outcome out = varnelo::fuzzing::DriveArchive(data, size);
    if (!out.clean) {
        std::fprintf(stderr, "varnelo fuzz_archive: %s\n", out.failure.c_str());
        std::abort();
    }
    return 0;
}
