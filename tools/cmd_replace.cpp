// varnelo replace: one item of a container swapped for a file's bytes, in
// one pass from the container to the new one, with no folder between.
#include <cinttypes>
#include <filesystem>
#include <system_error>

#include "names.h"
#include "os.h"
#include "output.h"
#include "repack/repack.h"
#include "repack_cli.h"
#include "writer_bar.h"

namespace varnelo::tool {

int RunReplace(const Options &opt) {
    const char *path = opt.args[0].c_str();
    const char *image = opt.image_name.c_str(); // as messages name it
    const bool by_index = opt.index.has_value();
    const std::string file = by_index ? opt.args[1] : opt.args[3];
    std::string main, sub, why;
    if (!by_index && (!ParseTag(opt.args[1], kMainTypeBytes, &main, &why) || !ParseTag(opt.args[2], kSubTypeBytes, &sub, &why)))
        return Usage(why);
    if (const int code = RefuseTerminal(opt); code != kOk) return code;
    main.resize(kMainTypeBytes);
    sub.resize(kSubTypeBytes);

    VarneloArchive *archive = nullptr;
    if (const int code = OpenArchive(path, image, &archive); code != kOk) return code;
    struct Closer {
        VarneloArchive **a;
        ~Closer() { varnelo_archive_close(*a); }
    } closer{&archive};
    VarneloArchiveInfo info;
    varnelo_archive_info(archive, &info);
    uint32_t index = 0;
    if (by_index) {
        index = *opt.index;
        if (index >= info.itemcount)
            return Fail(kNoItem, "'%s' has no record %" PRIu32 " (it has %" PRIu32 ")", image, index, info.itemcount);
    } else if (varnelo_archive_find(archive, reinterpret_cast<const uint8_t *>(main.data()),
                                    reinterpret_cast<const uint8_t *>(sub.data()), &index) != VARNELO_ARCHIVE_OK) {
        return Fail(kNoItem, "'%s' has no item %s %s", image,
                    Quoted(reinterpret_cast<const uint8_t *>(main.data()), kMainTypeBytes).c_str(),
                    Quoted(reinterpret_cast<const uint8_t *>(sub.data()), kSubTypeBytes).c_str());
    }

    std::unique_ptr<repack::RawSource> raw = repack::RawFile(path, &why);
    repack::Manifest m;
    if (raw == nullptr || !repack::Describe(archive, *raw, &m, &why))
        return Fail(kCannotOpen, "cannot read '%s': %s", image, why.c_str());
    // The archive's work is done: from here on the container's stored bytes
    // are read as they are, so that the library's copy of the item table is
    // not held beside the writer's records.
    m.bytes = repack::StoredRecordBytes(raw.get(), m);
    if (m.bytes == nullptr) return Fail(kFailure, "out of memory");
    varnelo_archive_close(archive);
    archive = nullptr;
    std::unique_ptr<repack::RawSource> replacement = repack::RawFile(file.c_str(), &why);
    if (replacement == nullptr) return Fail(kCannotOpen, "cannot read '%s': %s", file.c_str(), why.c_str());
    // The file opened here is the one read: its name is not looked up again.
    const uint64_t size = replacement->Size();
    if (size > UINT32_MAX)
        return Fail(kFailure, "'%s' holds %" PRIu64 " bytes, more than the 4294967295 an item can hold", file.c_str(), size);

    std::vector<repack::ItemSource> items(m.records.size());
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].kind = repack::ItemSource::kStored;
        items[i].size = m.records[i].size;
    }
    items[index].kind = repack::ItemSource::kCallback;
    items[index].path = file;
    items[index].read = [](void *context, uint64_t position, void *buffer, size_t length, size_t *count) -> int32_t {
        std::string reason;
        return static_cast<repack::RawSource *>(context)->Read(position, buffer, length, count, &reason) ? 0 : 1;
    };
    items[index].context = replacement.get();
    items[index].size = size;
    items[index].changed = true;

    // The new container is written beside OUT; when OUT is the image
    // itself, it is renamed over it only once the image is closed.
    std::error_code ec;
    const bool to_stdout = ToStdout(opt);
    const bool same =
        !to_stdout && std::filesystem::equivalent(std::filesystem::u8path(opt.output), std::filesystem::u8path(path), ec);
    uint32_t flags = info.enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (opt.force || same) flags |= VARNELO_WRITE_REPLACE;
    if (same) flags |= VARNELO_WRITE_DEFER_PUBLISH;
    Writer writer;
    if (const int code = CreateWriter(opt, flags, &writer); code != kOk) return code;
    int32_t status = VARNELO_ARCHIVE_OK;
    // An interrupt removes the writer's temporary file, as it does the tool's own.
    varnelo_writer_watch_temp(writer.get(), [](void *, const char *temp) { os::WatchTempFile(temp); }, nullptr);
    repack::GapSource gaps;
    gaps.raw = raw.get();
    gaps.from_container = true;
    const uint64_t old_size = m.records[index].size;
    const std::string tags = RecordTagsText(m.records[index]);
    WriterBar bar(writer.get(), ShowsProgress(opt), [&](uint32_t i) { return m.records[i].file; });
    os::HoldInterrupts(); // until the writer's temporary file is known
    const bool packed = repack::Pack(m, items, gaps, nullptr, info.enciphered != 0, writer.get(), &status, &why);
    os::ReleaseInterrupts();
    bar.Finish();
    if (!packed) return WriterFailed(opt, status, why);
    uint32_t offset = 0;
    varnelo_writer_placed(writer.get(), index, &offset, nullptr, nullptr);
    VarneloWriteResult result{};
    varnelo_writer_result(writer.get(), &result);
    TellPlaced(opt, writer.get(), m, items);
    if (same) {
        m.bytes.reset();
        raw.reset();
        status = varnelo_writer_publish(writer.get());
        if (status != VARNELO_ARCHIVE_OK) {
            const std::string message = varnelo_writer_message(writer.get());
            if (status == VARNELO_ARCHIVE_E_EXISTS) return WriterFailed(opt, status, message);
            return Fail(kCannotWrite, "%s", message.c_str());
        }
    }
    writer.reset();
    // What standard output refused is told instead of the summary.
    if (to_stdout)
        if (const int code = FinishStdout(kOk); code != kOk) return code;
    if (!opt.quiet)
        std::fprintf(to_stdout ? stderr : stdout,
                    "%s: record %" PRIu32 " (%s) replaced: %s at offset 0x%08" PRIx32 ", were %" PRIu64
                    "; %s container, %s, %s\n",
                    to_stdout ? "standard output" : opt.output, index, tags.c_str(), Counted(size, "byte", "bytes").c_str(), offset, old_size,
                    info.enciphered ? "enciphered" : "plain", Counted(result.itemcount, "item", "items").c_str(),
                    Counted(result.filesize, "byte", "bytes").c_str());
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
