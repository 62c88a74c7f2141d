// Owners for what the tools open through C calls: an image open through a
// reader, and the archive library's writer. Each gives its handle back when
// it goes, so that no path out of a command leaves one open.
#pragma once

#include <memory>

#include "varnelo.h"
#include "varnelo_archive.h"

namespace varnelo::tool {

// Closes an image through the reader that opened it.
struct ImageCloser {
    const ImageOps *ops = nullptr;
    void operator()(ImageHandle *image) const { ops->Img_Close(image); }
};

// An image open through a reader. reset() closes it early, where the
// reader's closing (and its lines on a trace) must come before what the
// command tells next.
using Image = std::unique_ptr<ImageHandle, ImageCloser>;

// Frees a writer: a writer that did not publish removes its temporary file.
struct WriterFree {
    void operator()(VarneloWriter *writer) const { varnelo_writer_free(writer); }
};

// A writer of the archive library.
using Writer = std::unique_ptr<VarneloWriter, WriterFree>;

} // namespace varnelo::tool
