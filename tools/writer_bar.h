// The progress bar of the commands that write a container through the
// archive library's writer (pack, replace, varnelo-mkimage, and any other
// that finishes a writer): the container's bytes written so far of its
// size, labelled with the name of the record being written.
//
// To give a command the bar, make a WriterBar on the writer after
// CreateWriter and before the finish (repack::Pack finishes the writer
// itself), and let it go, or call Finish, before anything else is printed:
//
//     Writer writer;
//     if (const int code = CreateWriter(opt, flags, &writer); code != kOk) return code;
//     WriterBar bar(writer.get(), ShowsProgress(opt), [&](uint32_t i) { return m.records[i].file; });
//     const bool packed = repack::Pack(m, items, gaps, nullptr, enciphered, writer.get(), &status, &why);
//     bar.Finish();
//
// The name is the one extract-all gives the record (the manifest's `file`,
// Catalogue::FileName, varnelo_archive_file_name). An interrupt while the
// bar lives wipes it and prints "varnelo: interrupted" (os::SayInterrupted).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "names.h"

namespace varnelo::tool {

class Progress;

class WriterBar {
public:
    // Listens to `writer`'s finish and draws the bar on standard error when
    // `shown` (ShowsProgress(opt) for the tool's commands) and standard
    // error is a terminal. `name` gives a record's label from its index; it
    // is called on the finish's thread while the writer writes. With
    // `shown` false nothing is drawn and the writer is not touched.
    WriterBar(VarneloWriter *writer, bool shown, std::function<std::string(uint32_t)> name);

    // As above, for a writer whose records' bytes travel as raw runs (an
    // edit): `at` gives the record whose bytes are at a file position, or
    // VARNELO_WRITE_NO_RECORD, where the writer names none.
    WriterBar(VarneloWriter *writer, bool shown, std::function<std::string(uint32_t)> name,
              std::function<uint32_t(uint64_t)> at);
    ~WriterBar();
    WriterBar(const WriterBar &) = delete;
    WriterBar &operator=(const WriterBar &) = delete;

    // Wipes the bar and stops listening to the writer, which must still be
    // there. Called again, or by the destructor, it does nothing.
    void Finish();

private:
    static void Heard(void *context, uint64_t written, uint64_t total, uint32_t index);

    VarneloWriter *writer_;
    std::function<std::string(uint32_t)> name_;
    std::function<uint32_t(uint64_t)> at_;
    std::unique_ptr<Progress> progress_;
    uint32_t labelled_ = VARNELO_WRITE_NO_RECORD; // the record whose name is the label
};

// The names extract-all gives the records of a container whose table holds
// `tags` in this order (with the "~N" of a name an earlier record has), for
// the bar of a command whose records have no file name yet. Returns them;
// on failure (no memory), a list of empty names.
std::vector<std::string> FileNamesOf(const std::vector<RecordTags> &tags);

} // namespace varnelo::tool
