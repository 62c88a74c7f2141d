// The writer's progress bar (writer_bar.h).
#include "writer_bar.h"

#include <cstdio>
#include <utility>

#include "os.h"
#include "progress.h"

namespace varnelo::tool {

WriterBar::WriterBar(VarneloWriter *writer, bool shown, std::function<std::string(uint32_t)> name)
    : writer_(writer), name_(std::move(name)) {
    if (!shown || writer == nullptr || !os::StderrIsTerminal()) return;
    // The size is known once the finish has laid the container out: until
    // then the bar is live, with nothing to draw.
    progress_ = std::make_unique<Progress>(true, 1, stderr, os::StderrColumns);
    if (varnelo_writer_watch_progress(writer, &WriterBar::Heard, this) != VARNELO_ARCHIVE_OK) progress_.reset();
}

WriterBar::~WriterBar() { Finish(); }

void WriterBar::Finish() {
    if (progress_ == nullptr) return;
    // After the finish the writer takes no more listeners, and calls none.
    varnelo_writer_watch_progress(writer_, nullptr, nullptr);
    progress_.reset();
}

// Moves the bar to `written` of `total`, with the name of the record being
// written (the last one's between records).
void WriterBar::Heard(void *context, uint64_t written, uint64_t total, uint32_t index) {
    auto *bar = static_cast<WriterBar *>(context);
    if (bar->progress_ == nullptr) return;
    bar->progress_->SetTotal(total);
    if (index != VARNELO_WRITE_NO_RECORD && index != bar->labelled_) {
        bar->labelled_ = index;
        bar->progress_->SetLabel(bar->name_(index));
    }
    bar->progress_->AddTo(written);
}

} // namespace varnelo::tool
