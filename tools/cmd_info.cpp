// varnelo info: the reader's identity exports.
#include <cinttypes>
#include <cstdio>

#include "cli.h"

namespace varnelo::tool {

// Prints the reader's identity. Returns kOk, or kCannotWrite.
int RunInfo(Session &s) {
    const Reader &r = s.reader;
    std::printf("reader:     %s\n", r.source.c_str());
    std::printf("type:       %s\n", r.type);
    std::printf("name:       %s\n", r.name != nullptr ? r.name : "");
    std::printf("version:    %" PRIu32 " (0x%" PRIx32 ")\n", r.version, r.version);
    std::printf("author:     %s\n", r.author != nullptr ? r.author : "");
    std::printf("interface:  %s, 6 operations\n", VARNELO_INTERFACE_ID);
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
