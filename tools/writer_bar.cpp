// The writer's progress bar (writer_bar.h).
#include "writer_bar.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "os.h"
#include "owned.h"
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

WriterBar::WriterBar(VarneloWriter *writer, bool shown, std::function<std::string(uint32_t)> name,
                     std::function<uint32_t(uint64_t)> at)
    : WriterBar(writer, shown, std::move(name)) {
    at_ = std::move(at);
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
    if (index == VARNELO_WRITE_NO_RECORD && bar->at_ && written > 0) index = bar->at_(written - 1);
    if (index != VARNELO_WRITE_NO_RECORD && index != bar->labelled_) {
        bar->labelled_ = index;
        bar->progress_->SetLabel(bar->name_(index));
    }
    bar->progress_->AddTo(written);
}

} // namespace varnelo::tool

namespace varnelo::tool {
namespace {

// The sink of a container kept in memory.
int32_t IntoMemory(void *context, uint64_t position, const void *data, size_t length) {
    auto *bytes = static_cast<std::vector<uint8_t> *>(context);
    try {
        if (bytes->size() < position + length) bytes->resize(position + length);
    } catch (...) {
        return 1;
    }
    if (length > 0) std::memcpy(bytes->data() + position, data, length);
    return 0;
}

} // namespace

std::vector<std::string> FileNamesOf(const std::vector<RecordTags> &tags) {
    std::vector<std::string> names(tags.size());
    // The names are the library's: a container of these tags and no data,
    // in memory, gives them.
    std::vector<uint8_t> bytes;
    VarneloWriter *made = nullptr;
    if (varnelo_writer_create_sink(&IntoMemory, &bytes, VARNELO_WRITE_PLAIN, &made) != VARNELO_ARCHIVE_OK)
        return names;
    Writer writer(made);
    uint8_t header[VARNELO_HEADER_SIZE] = {};
    std::memcpy(header, VARNELO_SIGNATURE, VARNELO_SIGNATURE_SIZE);
    varnelo_writer_set_header(writer.get(), header);
    for (const RecordTags &t : tags) {
        VarneloWriterItem item{};
        item.maintype = t.maintype;
        item.subtype = t.subtype;
        item.source = VARNELO_SOURCE_NONE;
        item.placement = VARNELO_PLACE_AUTO;
        if (varnelo_writer_add(writer.get(), &item, nullptr) != VARNELO_ARCHIVE_OK) return names;
    }
    if (varnelo_writer_finish(writer.get()) != VARNELO_ARCHIVE_OK) return names;
    writer.reset();
    VarneloArchive *archive = nullptr;
    if (varnelo_archive_open_memory(bytes.data(), bytes.size(), &archive, nullptr) != VARNELO_ARCHIVE_OK) return names;
    for (uint32_t i = 0; i < names.size(); ++i) {
        size_t length = 0;
        if (varnelo_archive_file_name(archive, i, nullptr, 0, &length) != VARNELO_ARCHIVE_E_BUFFER) continue;
        std::string name(length + 1, '\0');
        if (varnelo_archive_file_name(archive, i, name.data(), name.size(), &length) != VARNELO_ARCHIVE_OK) continue;
        name.resize(length);
        names[i] = std::move(name);
    }
    varnelo_archive_close(archive);
    return names;
}

} // namespace varnelo::tool
