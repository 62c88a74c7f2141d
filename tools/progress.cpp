// The progress bar.
#include "progress.h"

#include <algorithm>
#include <cstdio>

#include "os.h"
#include "output.h"

namespace varnelo::tool {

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
