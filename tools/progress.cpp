// The progress bar.
#include "progress.h"

#include <algorithm>
#include <utility>

#include "output.h"

namespace varnelo::tool {
namespace {

BarWatcher g_watcher = nullptr;

} // namespace

void WatchBars(BarWatcher watcher) { g_watcher = watcher; }

Progress::Progress(bool enabled, uint64_t total, std::FILE *stream, std::function<int()> columns,
                   Clock::duration delay, Clock::duration interval, std::function<Clock::time_point()> now)
    : wanted_(enabled), enabled_(enabled && total > 0), total_(total), stream_(stream), columns_(std::move(columns)),
      delay_(delay), interval_(interval), now_(std::move(now)), start_(now_()), last_(start_ - interval) {
    Tell();
}

Progress::~Progress() {
    Finish();
    if (enabled_ && g_watcher != nullptr) g_watcher(false, 0);
}

void Progress::Tell() const {
    if (enabled_ && g_watcher != nullptr) g_watcher(true, drawn_);
}

void Progress::SetTotal(uint64_t total) {
    total_ = total;
    const bool was = enabled_;
    enabled_ = wanted_ && total > 0;
    if (was && !enabled_) {
        Finish();
        if (g_watcher != nullptr) g_watcher(false, 0);
    }
    if (!was) Tell();
}

void Progress::Add(uint64_t bytes) {
    done_ += bytes;
    if (!enabled_) return;
    const auto now = now_();
    if (now - start_ < delay_) return;
    if (now - last_ < interval_) return;
    last_ = now;
    ProgressFigures figures;
    figures.done = done_;
    figures.total = total_;
    figures.seconds = std::chrono::duration<double>(now - start_).count();
    figures.label = label_;
    const std::string line = ProgressLine(figures, columns_());
    // Over what was there: the new line, then spaces over what it leaves.
    std::string out = "\r" + line;
    if (line.size() < drawn_) out += std::string(drawn_ - line.size(), ' ') + "\r" + line;
    drawn_ = std::max(drawn_, line.size());
    Tell();
    std::fputs(out.c_str(), stream_);
    std::fflush(stream_);
    drawn_ = line.size();
    Tell();
}

void Progress::Finish() {
    if (drawn_ == 0) return;
    std::fprintf(stream_, "\r%*s\r", static_cast<int>(drawn_), "");
    std::fflush(stream_);
    drawn_ = 0;
    Tell();
}

} // namespace varnelo::tool
