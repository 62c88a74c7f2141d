// The progress bar.
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "os.h"

namespace varnelo::tool {

std::string ProgressLine(uint64_t done, uint64_t total, int columns) {
    const int room = columns - 1;
    const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100));
    char counts[64];
    std::snprintf(counts, sizeof counts, " %.1f of %.1f MiB", static_cast<double>(done) / 1048576.0,
                  static_cast<double>(total) / 1048576.0);
    const int fixed = static_cast<int>(std::string(percent).size());
    int rest = room - fixed;
    std::string tail = counts;
    if (rest - static_cast<int>(tail.size()) < 3 + 10) tail.clear(); // the bar first, at least 10 wide
    rest -= static_cast<int>(tail.size());
    std::string line = percent;
    const int bar = std::min(rest - 3, 30); // " [" and "]"
    if (bar >= 5) {
        const int filled = static_cast<int>(share * bar);
        line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), '.') + "]";
        line += tail;
    }
    if (static_cast<int>(line.size()) > room) return "";
    return line;
}

Progress::Progress(bool enabled, uint64_t total) : enabled_(enabled && total > 0), total_(total) {}

Progress::~Progress() { Finish(); }

void Progress::Add(uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = Clock::now();
    if (now - start_ < std::chrono::milliseconds(300)) return;
    if (now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const std::string line = ProgressLine(done_, total_, os::StderrColumns());
    // Over what was there: the new line, then spaces over what it leaves.
    std::string out = "\r" + line;
    if (line.size() < drawn_) out += std::string(drawn_ - line.size(), ' ') + "\r" + line;
    std::fputs(out.c_str(), stderr);
    std::fflush(stderr);
    drawn_ = line.size();
}

void Progress::Finish() {
    if (drawn_ == 0) return;
    std::fprintf(stderr, "\r%*s\r", static_cast<int>(drawn_), "");
    std::fflush(stderr);
    drawn_ = 0;
}

} // namespace varnelo::tool
