// The exit codes of varnelo, which varnelo-mkimage shares.
#pragma once

namespace varnelo::tool {

// Exit codes; the help text lists them.
enum Exit : int {
    kOk = 0,
    kFailure = 1,      // anything else (out of memory)
    kUsage = 2,        // bad command line
    kCannotOpen = 3,   // the image file cannot be opened
    kNotContainer = 4, // it opens but is no image container
    kNoItem = 5,       // no item with those tags, no record N
    kCannotWrite = 6,  // an output file, folder or standard output refused
    kShortItem = 7,    // an item's data ends before its length
    kNoPlugin = 8,     // --plugin: cannot load it, or not this interface
    kLeftOut = 9,      // records left out: not reachable through the plug-in
    // Windows: standard output is a pipe that its reader closed (as `| more`
    // does); the shells' status for a death by SIGPIPE, which ends the tool
    // on POSIX.
    kClosedOutput = 141,
};

} // namespace varnelo::tool
