// varnelo index: the containers under each PATH in one SQLite database
// (tools/index).
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <thread>

#include "cli.h"
#include "index/index.h"

namespace varnelo::tool {
namespace {

// The most workers a run takes.
constexpr unsigned long kMostJobs = 1024;

// Parses a worker count: decimal digits only, 1 to kMostJobs. Returns true
// with `*jobs` set.
bool ParseJobs(const char *text, unsigned *jobs) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long n = std::strtoul(text, &end, 10);
    if (errno != 0 || *end != '\0' || n == 0 || n > kMostJobs) return false;
    *jobs = static_cast<unsigned>(n);
    return true;
}

} // namespace

// Indexes the PATHs into the database of -o. Returns index::Run's code;
// kUsage for a worker count that is not one.
int RunIndex(const Options &opt) {
    index::Request request;
    request.database = opt.output;
    request.paths = opt.args;
    if (opt.jobs != nullptr) {
        if (!ParseJobs(opt.jobs, &request.jobs))
            return Usage(std::string("-j/--jobs needs a number of workers from 1 to ") + std::to_string(kMostJobs) +
                         ", not '" + opt.jobs + "'");
    } else if (!ParseJobs(std::getenv("VARNELO_JOBS"), &request.jobs)) {
        // VARNELO_JOBS when it is set and a count; else the processors.
        request.jobs = std::max(1u, std::thread::hardware_concurrency());
    }
    request.sha256 = opt.sha256;
    request.file_digest = opt.file_digest;
    request.follow = opt.follow;
    request.quiet = opt.quiet;
    request.verbose = opt.verbose;
    request.progress = ShowsProgress(opt);
    return index::Run(request);
}

} // namespace varnelo::tool
