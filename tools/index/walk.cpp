// Walking the PATHs.
#include "index/walk.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "cli.h"

namespace varnelo::tool::index {
namespace {

struct Walker {
    bool follow;
    const Excluded &excluded;
    const std::atomic<bool> &stop;
    Walk walk;
    std::unordered_set<std::string> seen;
    std::vector<std::pair<uint64_t, uint64_t>> way; // the folders being walked: device and inode

    bool Skipped(const std::string &path, const os::FileFacts &facts) const {
        if (std::any_of(excluded.paths.begin(), excluded.paths.end(),
                        [&](const std::string &side) { return os::SamePathText(side, path); }))
            return true;
        return excluded.known && facts.kind == os::FileFacts::Kind::kRegular && facts.device == excluded.device &&
               facts.inode == excluded.inode;
    }

    void Add(const std::string &path, const os::FileFacts &facts) {
        if (Skipped(path, facts) || !seen.insert(path).second) return;
        walk.files.push_back({path, facts});
    }

    // Tells why `path` (as messages show it) cannot be looked at, and keeps
    // the rows at `kept`.
    void Trouble(const std::string &shown, const std::string &kept, const std::string &why) {
        Fail(kOk, "'%s': %s", shown.c_str(), why.c_str());
        walk.failed = true;
        walk.kept.push_back(kept);
    }

    void Folder(const std::string &path, const os::FileFacts &facts) {
        if (stop.load()) {
            walk.interrupted = true;
            return;
        }
        std::vector<std::string> names;
        std::string why;
        if (!os::ListFolder(path, &names, &why)) {
            Trouble(path, path, why);
            return;
        }
        std::sort(names.begin(), names.end());
        way.emplace_back(facts.device, facts.inode);
        for (const std::string &name : names) {
            if (stop.load()) walk.interrupted = true;
            if (walk.interrupted) break;
            const std::string child = os::JoinPath(path, name);
            os::FileFacts at;
            bool missing = false;
            if (!os::LookAt(child, false, &at, &why, &missing)) {
                if (!missing) Trouble(child, child, why); // one that went meanwhile is gone
                continue;
            }
            if (at.kind == os::FileFacts::Kind::kLink) {
                if (!follow) continue;
                if (!os::LookAt(child, true, &at, &why, &missing)) {
                    if (!missing) Trouble(child, child, why); // a link that leads nowhere is skipped
                    continue;
                }
            }
            if (at.kind == os::FileFacts::Kind::kFolder) {
                if (std::find(way.begin(), way.end(), std::make_pair(at.device, at.inode)) == way.end())
                    Folder(child, at);
                continue;
            }
            Add(child, at);
        }
        way.pop_back();
    }
};

} // namespace

Walk WalkPaths(const std::vector<std::string> &paths, bool follow, const Excluded &excluded,
               const std::atomic<bool> &stop) {
    Walker walker{follow, excluded, stop, {}, {}, {}};
    for (const std::string &given : paths) {
        if (walker.walk.interrupted) break;
        std::string path, why;
        if (!os::AbsolutePath(given, &path, &why)) {
            Fail(kOk, "'%s': %s", given.c_str(), why.c_str());
            walker.walk.failed = true;
            continue;
        }
        os::FileFacts facts;
        bool missing = false;
        if (!os::LookAt(path, true, &facts, &why, &missing)) {
            // Rows under a PATH that is not there stay: it may come back.
            Fail(kOk, "'%s': %s", given.c_str(), why.c_str());
            walker.walk.failed = true;
            continue;
        }
        walker.walk.roots.push_back(path);
        if (facts.kind == os::FileFacts::Kind::kFolder) walker.Folder(path, facts);
        else walker.Add(path, facts);
    }
    return std::move(walker.walk);
}

} // namespace varnelo::tool::index
