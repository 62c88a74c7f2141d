// The files that a run of the corpus index looks at: each PATH given, and
// every file beneath a folder, walked depth first in the byte order of the
// names.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "os.h"

namespace varnelo::tool::index {

// One file to look at.
struct WalkedFile {
    std::string path;    // absolute, its bytes as the system gives them
    os::FileFacts facts; // kRegular, or kOther for what is no regular file (a link followed: its target's)
};

// What never goes into the index: the database and its side files.
struct Excluded {
    bool known = false; // the database exists: its device and inode are
    uint64_t device = 0, inode = 0;
    std::vector<std::string> paths; // absolute: the database's "-wal", "-shm" and "-journal"
};

struct Walk {
    std::vector<WalkedFile> files; // each path once, in the walk's order
    // The given PATHs that were looked at, absolute: the rows under them
    // that this walk did not see are gone.
    std::vector<std::string> roots;
    // What could not be looked at or listed: rows there, and beneath, stay.
    std::vector<std::string> kept;
    bool failed = false;      // a PATH or a folder could not be looked at, and was told
    bool interrupted = false; // `stop` was set during the walk
};

// Walks `paths` (as given on the command line): a PATH is followed when it
// is a link, a folder is walked; beneath it links are skipped, or followed
// with `follow` (a folder that is on the walk's way already is not entered
// again). Tells what cannot be looked at on standard error ("varnelo:
// 'PATH': REASON"). Stops early, with `interrupted`, when `stop` is set.
Walk WalkPaths(const std::vector<std::string> &paths, bool follow, const Excluded &excluded,
               const std::atomic<bool> &stop);

} // namespace varnelo::tool::index
