// libFuzzer harness: every input goes through the shared driver, and any
// disagreement with the model, write outside the bytes a read may place,
// outstanding allocation or open file aborts the run, so that libFuzzer keeps
// the input as a crash.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "driver.h"

namespace {

// One container file per fuzzing process, removed when it exits.
const std::string &ScratchPath() {
    static const std::string path = [] {
        const char *dir = std::getenv("TMPDIR");
        std::string p = std::string(dir != nullptr && dir[0] != '\0' ? dir : "/tmp") + "/varnelo-fuzz-" +
                        std::to_string(::getpid()) + ".img";
        std::atexit([] { std::remove(ScratchPath().c_str()); });
        return p;
    }();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const varnelo::fuzzing::Outcome out = varnelo::fuzzing::Drive(data, size, ScratchPath());
    if (!out.clean) {
        std::fprintf(stderr, "varnelo fuzz: %s\n", out.failure.c_str());
        std::abort();
    }
    return 0;
}
