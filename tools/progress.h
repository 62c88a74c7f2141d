// A one-line progress bar on standard error, for reads that take a while.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace varnelo::tool {

// Draws ProgressLine on standard error when it is a terminal, first after a
// short delay and then at most ten times a second, as wide as the terminal
// is at each drawing; Finish (and the destructor) wipe the line.
class Progress {
public:
    Progress(bool enabled, uint64_t total);
    ~Progress();
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;

    void Add(uint64_t bytes);
    void Finish();

private:
    using Clock = std::chrono::steady_clock;

    bool enabled_;
    uint64_t total_;
    uint64_t done_ = 0;
    Clock::time_point start_ = Clock::now();
    Clock::time_point last_{};
    size_t drawn_ = 0; // characters on the line now
};

} // namespace varnelo::tool
