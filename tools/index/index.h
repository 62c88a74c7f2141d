// varnelo index: the corpus index, every container under the PATHs given
// in one SQLite database (index.cpp; index_none.cpp where the build has no
// SQLite).
#pragma once

#include <string>
#include <vector>

namespace varnelo::tool::index {

// What the command line asks.
struct Request {
    std::string database;           // -o
    std::vector<std::string> paths; // PATH...
    unsigned jobs = 1;              // workers
    bool sha256 = false;            // each whole record's digest
    bool file_digest = false;       // each file's own digest
    bool follow = false;            // links beneath a folder followed
    bool quiet = false;             // -q: no summary
    bool verbose = false;           // -v: a line per file written
    bool progress = false;          // the progress bar on standard error
};

// Runs the index. Returns the exit code: kOk when every file asked was
// looked at; kFailure when one could not be (told); kUsage when the
// database cannot be opened or is refused; kCannotWrite when a write to it
// failed; 130 when an interrupt stopped the run.
int Run(const Request &request);

} // namespace varnelo::tool::index
