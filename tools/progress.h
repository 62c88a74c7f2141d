// A one-line progress bar on a terminal, for reads that take a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

namespace varnelo::tool {

// Draws ProgressLine on `stream` when enabled, first `delay` after it is
// made and then at most once every `interval`, as wide as `columns` says
// the terminal is at each drawing, with the label last set, the rate since
// it was made and the time left at that rate; Finish (and the destructor)
// wipe the line. `now` tells the time (the steady clock; tests set their
// own). A bar that is enabled and has bytes to count is live from its
// making to its end, which the watcher set by WatchBars hears of.
class Progress {
public:
    using Clock = std::chrono::steady_clock;

    Progress(bool enabled, uint64_t total, std::FILE *stream, std::function<int()> columns,
             Clock::duration delay = std::chrono::milliseconds(300),
             Clock::duration interval = std::chrono::milliseconds(100),
             std::function<Clock::time_point()> now = Clock::now);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    // The record being read or written, shown from the next drawing on: a
    // file name, or "record N".
    void SetLabel(std::string label) { label_ = std::move(label); }

    // The bytes in all, when they are known only once the bar is made (a
    // bar made with a total of 0 is off until then).
    void SetTotal(uint64_t total);

    void Add(uint64_t bytes);
    // As Add, with the bytes done so far rather than the bytes added.
    void AddTo(uint64_t done) { Add(done > done_ ? done - done_ : 0); }
    void Finish();

private:
    void Tell() const;

    bool wanted_;
    bool enabled_;
    uint64_t total_;
    std::FILE *stream_;
    std::function<int()> columns_;
    Clock::duration delay_, interval_;
    std::function<Clock::time_point()> now_;
    std::string label_;
    uint64_t done_ = 0;
    Clock::time_point start_;
    Clock::time_point last_; // the last drawing, or as if one were an interval before the start
    size_t drawn_ = 0;       // characters on the line now
};

// Has `watcher` hear, at every change, whether a bar is live and how many
// characters its line shows now (0 when it is wiped; while the line is
// being drawn, the more of the old and the new), so that a signal handler
// can wipe the line. Process-wide; set once, before any bar is made; null
// stops the calls.
using BarWatcher = void (*)(bool live, size_t drawn);
void WatchBars(BarWatcher watcher);

} // namespace varnelo::tool
