// varnelo index: walks the PATHs, hands the files that need a look to the
// workers, largest first, each with its own scanner and archive, and writes
// their rows from this thread alone, one transaction per file.
#include "index/index.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "cli.h"
#include "index/database.h"
#include "index/scan.h"
#include "index/texts.h"
#include "index/walk.h"
#include "os.h"
#include "output.h"
#include "progress.h"

namespace varnelo::tool::index {
namespace {

// The exit code of a run that an interrupt stopped, as shells give SIGINT's.
constexpr int kInterrupted = 130;

// Each worker's buffer for the bytes it hashes.
constexpr size_t kBufferBytes = size_t{1} << 20;

// A test seam: with VARNELO_INDEX_STOP_AFTER=N in the environment, the run
// ends the process at once (std::_Exit, nothing cleaned up, as if it were
// killed) right after its Nth file is committed, with exit status
// kSeamStop, so that tests can look at what an abrupt end leaves.
constexpr char kStopAfterVariable[] = "VARNELO_INDEX_STOP_AFTER";
constexpr int kSeamStop = 99;

// Set by an interrupt, or by the writer when the run cannot go on.
std::atomic<bool> g_stop{false};

// A file to look at, with the bytes its look counts for in the progress.
struct Job {
    const WalkedFile *file;
    uint64_t share;
};

// The rows that the workers hand to the writer.
struct Handover {
    std::mutex lock;
    std::condition_variable ready; // a row has come, or a worker has ended
    std::condition_variable room;  // a row has been taken
    std::deque<ContainerRow> rows;
    size_t capacity = 0;
    size_t workers_left = 0;
};

// Looks at the jobs from `*next` on until there are none, or the run stops.
void Work(const std::vector<Job> &jobs, const ScanWants &wants, std::atomic<size_t> *next,
          std::atomic<uint64_t> *progress, Handover *handover) {
    try {
        Scanner scanner(kBufferBytes);
        while (!g_stop.load()) {
            const size_t i = next->fetch_add(1);
            if (i >= jobs.size()) break;
            ContainerRow row = scanner.Scan(*jobs[i].file, wants, g_stop, progress);
            if (row.hashed < jobs[i].share) progress->fetch_add(jobs[i].share - row.hashed);
            std::unique_lock<std::mutex> hold(handover->lock);
            // Waits in bounded steps (wait_for): the untimed wait would need
            // a newer libstdc++ than the tool's others.
            while (handover->rows.size() >= handover->capacity && !g_stop.load())
                handover->room.wait_for(hold, std::chrono::milliseconds(100));
            if (g_stop.load()) break;
            handover->rows.push_back(std::move(row));
            handover->ready.notify_one();
        }
    } catch (const std::bad_alloc &) {
        Fail(kOk, "out of memory");
        g_stop.store(true);
    }
    std::lock_guard<std::mutex> hold(handover->lock);
    --handover->workers_left;
    handover->ready.notify_one();
}

// The test seam's count; 0 when it is not set.
unsigned long StopAfter() {
    const char *text = std::getenv(kStopAfterVariable);
    if (text == nullptr || *text == '\0') return 0;
    char *end = nullptr;
    const unsigned long n = std::strtoul(text, &end, 10);
    return *end == '\0' ? n : 0;
}

// True when the row of `hex` lies at or beneath `folder_hex` (`below_hex`:
// the folder's path with its separator after it, in hex).
bool Beneath(const std::string &hex, const std::string &folder_hex, const std::string &below_hex) {
    return hex == folder_hex || hex.compare(0, below_hex.size(), below_hex) == 0;
}

// The rows of `known` that lie beneath the roots, were not seen and are not
// kept.
std::vector<std::string> GoneRows(const std::unordered_map<std::string, KnownRow> &known,
                                  const std::unordered_set<std::string> &seen, const Walk &walk) {
    auto hexes = [](const std::vector<std::string> &paths) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const std::string &p : paths) out.emplace_back(HexOf(p), HexOf(os::JoinPath(p, "")));
        return out;
    };
    const auto roots = hexes(walk.roots), kept = hexes(walk.kept);
    std::vector<std::string> gone;
    for (const auto &[hex, row] : known) {
        if (seen.count(hex) != 0) continue;
        const auto under = [&](const std::pair<std::string, std::string> &p) { return Beneath(hex, p.first, p.second); };
        if (std::any_of(roots.begin(), roots.end(), under) && std::none_of(kept.begin(), kept.end(), under))
            gone.push_back(hex);
    }
    return gone;
}

// Ends a run that an interrupt stopped. Returns kInterrupted.
int Interrupted(Progress *progress) {
    progress->Finish();
    std::fflush(stdout);
    Fail(kOk, "interrupted");
    return kInterrupted;
}

} // namespace

int Run(const Request &request) {
    const auto started = std::chrono::steady_clock::now();
    os::StopOnInterrupts(&g_stop);
    const char *shown_db = request.database.c_str();
    Database db;
    std::string why;
    if (!db.Open(request.database, &why)) return Fail(kUsage, "'%s': %s", shown_db, why.c_str());

    // The database and its side files are never indexed.
    Excluded excluded;
    std::string db_path;
    if (os::AbsolutePath(request.database, &db_path, &why))
        for (const char *side : {"-wal", "-shm", "-journal"}) excluded.paths.push_back(db_path + side);
    os::FileFacts db_facts;
    if (os::LookAt(request.database, true, &db_facts, &why)) {
        excluded.known = true;
        excluded.device = db_facts.device;
        excluded.inode = db_facts.inode;
    }

    std::unordered_map<std::string, KnownRow> known;
    if (!db.Load(&known, &why)) return Fail(kUsage, "'%s': %s", shown_db, why.c_str());
    Progress progress(request.progress, 0, stderr, os::StderrColumns);
    const Walk walk = WalkPaths(request.paths, request.follow, excluded, g_stop);
    if (walk.interrupted || g_stop.load()) return Interrupted(&progress);

    // What needs a look: what is new, changed, or lacks what this run asks.
    std::unordered_set<std::string> seen;
    std::vector<Job> jobs;
    uint64_t unchanged = 0, total = 0;
    const uint64_t passes = std::max<uint64_t>(1, (request.sha256 ? 1 : 0) + (request.file_digest ? 1 : 0));
    for (const WalkedFile &file : walk.files) {
        const std::string hex = HexOf(file.path);
        seen.insert(hex);
        const auto it = known.find(hex);
        if (it != known.end()) {
            const KnownRow &row = it->second;
            if (row.size == file.facts.size && row.mtime_ns == file.facts.mtime_ns && row.final &&
                (!request.sha256 || row.sha256) && (!request.file_digest || row.file_digest)) {
                ++unchanged;
                continue;
            }
        }
        jobs.push_back({&file, file.facts.kind == os::FileFacts::Kind::kRegular ? file.facts.size * passes : 0});
        total += jobs.back().share;
    }
    std::stable_sort(jobs.begin(), jobs.end(), [](const Job &a, const Job &b) { return a.file->facts.size > b.file->facts.size; });

    // The workers.
    Handover handover;
    std::atomic<size_t> next{0};
    std::atomic<uint64_t> done_bytes{0};
    const ScanWants wants{request.sha256, request.file_digest};
    const size_t workers = std::min<size_t>(std::max(1u, request.jobs), jobs.size());
    handover.capacity = 2 * std::max<size_t>(workers, 1);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < workers; ++i) {
        try {
            {
                std::lock_guard<std::mutex> hold(handover.lock);
                ++handover.workers_left;
            }
            threads.emplace_back(Work, std::cref(jobs), std::cref(wants), &next, &done_bytes, &handover);
        } catch (const std::system_error &) {
            std::lock_guard<std::mutex> hold(handover.lock);
            --handover.workers_left;
            break;
        }
    }
    if (threads.empty() && !jobs.empty()) return Fail(kFailure, "cannot start a worker thread");
    auto stop_workers = [&] {
        g_stop.store(true);
        {
            std::lock_guard<std::mutex> hold(handover.lock);
            handover.room.notify_all();
        }
        for (std::thread &t : threads) t.join();
        threads.clear();
    };

    // The writer: this thread.
    progress.SetTotal(total);
    const unsigned long stop_after = StopAfter();
    uint64_t written = 0, containers = 0, records = 0, others = 0, hashed = 0;
    bool troubled = walk.failed, fatal = false;
    std::string jobs_text = "/";
    jobs_text += std::to_string(jobs.size());
    jobs_text += " files";
    for (;;) {
        ContainerRow row;
        {
            std::unique_lock<std::mutex> hold(handover.lock);
            handover.ready.wait_for(hold, std::chrono::milliseconds(100), [&] {
                return !handover.rows.empty() || handover.workers_left == 0 || g_stop.load();
            });
            if (g_stop.load()) break;
            if (handover.rows.empty()) {
                if (handover.workers_left == 0) break;
                hold.unlock();
                progress.AddTo(done_bytes.load());
                continue;
            }
            row = std::move(handover.rows.front());
            handover.rows.pop_front();
            handover.room.notify_one();
        }
        if (row.stopped) continue;
        const std::string shown = ShownPath(row.path);
        if (!row.trouble.empty()) {
            progress.Finish();
            Fail(kOk, "'%s': %s", shown.c_str(), row.trouble.c_str());
            troubled = true;
        }
        if (!db.Write(row, &why)) {
            progress.Finish();
            Fail(kOk, "'%s': %s", shown_db, why.c_str());
            fatal = true;
            break;
        }
        ++written;
        hashed += row.hashed;
        if (row.status == kStatusOk) {
            ++containers;
            records += row.records.size();
        } else {
            ++others;
        }
        if (request.verbose) {
            if (row.status == kStatusOk)
                std::fprintf(stderr, "%s: ok, %s\n", shown.c_str(), Counted(row.records.size(), "record", "records").c_str());
            else
                std::fprintf(stderr, "%s: %s\n", shown.c_str(), row.status.c_str());
        }
        if (stop_after != 0 && written == stop_after) std::_Exit(kSeamStop);
        progress.SetLabel(std::to_string(written) + jobs_text);
        progress.AddTo(done_bytes.load());
    }
    const bool interrupted = g_stop.load() && !fatal;
    stop_workers();
    if (interrupted) return Interrupted(&progress);
    progress.Finish();
    if (fatal) return kCannotWrite;

    // The rows of files that have gone from under the PATHs.
    const std::vector<std::string> gone = GoneRows(known, seen, walk);
    if (!db.Remove(gone, &why)) {
        Fail(kOk, "'%s': %s", shown_db, why.c_str());
        return kCannotWrite;
    }

    const int code = troubled ? kFailure : kOk;
    if (request.quiet) return code;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("indexed %llu files: %llu containers (%llu records), %llu other files, %llu unchanged, %llu removed;"
                " %llu bytes hashed in %.2f s\n",
                static_cast<unsigned long long>(written + unchanged), static_cast<unsigned long long>(containers),
                static_cast<unsigned long long>(records), static_cast<unsigned long long>(others),
                static_cast<unsigned long long>(unchanged), static_cast<unsigned long long>(gone.size()),
                static_cast<unsigned long long>(hashed), seconds);
    return FinishStdout(code);
}

} // namespace varnelo::tool::index
