// add, remove and rename (edit_cli.h): one edit of a container's item table
// through the archive library's varnelo_writer_edit(), in one pass from the
// container to the new one.
#include "edit_cli.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "names.h"
#include "os.h"
#include "output.h"
#include "repack_cli.h"
#include "writer_bar.h"

namespace varnelo::tool {
namespace {

// Tags from their text form (as list shows them) into full-width fields.
bool TakeTags(const std::string &main_text, const std::string &sub_text, uint8_t *main, uint8_t *sub,
              std::string *why) {
    std::string m, s;
    if (!ParseTag(main_text, kMainTypeBytes, &m, why) || !ParseTag(sub_text, kSubTypeBytes, &s, why)) return false;
    std::memcpy(main, m.data(), kMainTypeBytes);
    std::memcpy(sub, s.data(), kSubTypeBytes);
    return true;
}

std::string TagsOf(const VarneloArchive *archive, uint32_t index) {
    VarneloRecord r;
    if (varnelo_archive_record(archive, index, &r) != VARNELO_ARCHIVE_OK) return "";
    return Quoted(r.maintype, kMainTypeBytes) + " " + Quoted(r.subtype, kSubTypeBytes);
}

std::string TagsOf(const uint8_t *main, const uint8_t *sub) {
    return Quoted(main, kMainTypeBytes) + " " + Quoted(sub, kSubTypeBytes);
}

struct ArchiveCloser {
    VarneloArchive **a;
    ~ArchiveCloser() { varnelo_archive_close(*a); }
};

// The source of an added record's data: the file opened once, by the tool.
int32_t ReadAdded(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    std::string why;
    return static_cast<repack::RawSource *>(context)->Read(position, buffer, length, count, &why) ? 0 : 1;
}

// The tags of the table that `edit` makes of `archive`'s `count` records.
std::vector<RecordTags> NewTable(const VarneloArchive *archive, uint32_t count, const VarneloEdit &edit) {
    std::vector<RecordTags> tags;
    for (uint32_t i = 0; i < count; ++i) {
        if (edit.kind == VARNELO_EDIT_REMOVE && i == edit.index) continue;
        VarneloRecord r;
        RecordTags t{};
        const bool renamed = edit.kind == VARNELO_EDIT_RENAME && i == edit.index;
        if (!renamed && varnelo_archive_record(archive, i, &r) == VARNELO_ARCHIVE_OK) {
            std::memcpy(t.maintype, r.maintype, kMainTypeBytes);
            std::memcpy(t.subtype, r.subtype, kSubTypeBytes);
        } else if (renamed) {
            std::memcpy(t.maintype, edit.maintype, kMainTypeBytes);
            std::memcpy(t.subtype, edit.subtype, kSubTypeBytes);
        }
        tags.push_back(t);
    }
    if (edit.kind == VARNELO_EDIT_ADD) {
        RecordTags t{};
        std::memcpy(t.maintype, edit.maintype, kMainTypeBytes);
        std::memcpy(t.subtype, edit.subtype, kSubTypeBytes);
        tags.push_back(t);
    }
    return tags;
}

// Where a record's stored bytes lie in the new container.
struct Span {
    uint64_t start, end;
    uint32_t index; // in the new table
};

// The spans of the old records in the container that `edit` makes, by
// their start: an edit moves only the records after the table, when it
// grows.
std::vector<Span> NewSpans(const VarneloArchive *archive, const VarneloArchiveInfo &info, const VarneloEdit &edit,
                           const VarneloEditResult &result) {
    std::vector<Span> spans;
    const uint64_t table_end = uint64_t{info.itemoffset} + uint64_t{info.itemcount} * VARNELO_ITEM_RECORD_SIZE;
    for (uint32_t i = 0, k = 0; i < info.itemcount; ++i) {
        if (edit.kind == VARNELO_EDIT_REMOVE && i == edit.index) continue;
        VarneloRecord r;
        const uint32_t index = k++;
        if (varnelo_archive_record(archive, i, &r) != VARNELO_ARCHIVE_OK || r.storelen == 0) continue;
        const uint64_t start = r.offset + (result.moved > 0 && r.offset >= table_end ? result.moved : 0);
        spans.push_back(Span{start, start + r.storelen, index});
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    return spans;
}

// The record whose bytes hold `position`, or VARNELO_WRITE_NO_RECORD.
uint32_t RecordAt(const std::vector<Span> &spans, uint64_t position) {
    auto it = std::upper_bound(spans.begin(), spans.end(), position,
                               [](uint64_t p, const Span &s) { return p < s.start; });
    if (it == spans.begin()) return VARNELO_WRITE_NO_RECORD;
    --it;
    return position < it->end ? it->index : VARNELO_WRITE_NO_RECORD;
}

} // namespace

int RunEdit(const Options &opt, uint32_t kind) {
    const char *path = opt.args[0].c_str();
    const char *image = opt.image_name.c_str(); // as messages name it
    const bool by_index = opt.index.has_value();
    std::string why;
    VarneloEdit edit = VARNELO_EDIT_INIT;
    edit.kind = kind;
    uint8_t main[kMainTypeBytes] = {}, sub[kSubTypeBytes] = {}; // the record named by its tags
    // The arguments after IMAGE: the record (tags, unless --index), then the new tags or the file.
    size_t next = 1;
    if (kind != VARNELO_EDIT_ADD && !by_index) {
        if (!TakeTags(opt.args[1], opt.args[2], main, sub, &why)) return Usage(why);
        next = 3;
    }
    if (kind == VARNELO_EDIT_ADD || kind == VARNELO_EDIT_RENAME) {
        if (!TakeTags(opt.args[next], opt.args[next + 1], edit.maintype, edit.subtype, &why)) return Usage(why);
    }
    if (opt.output == nullptr && opt.image_name == "-")
        return Usage("standard input cannot be changed in place: give -o OUT");
    if (const int code = RefuseTerminal(opt); code != kOk) return code;

    VarneloArchive *archive = nullptr;
    if (const int code = OpenArchive(path, image, &archive); code != kOk) return code;
    ArchiveCloser closer{&archive};
    VarneloArchiveInfo info;
    varnelo_archive_info(archive, &info);
    if (kind != VARNELO_EDIT_ADD) {
        if (by_index) {
            edit.index = *opt.index;
            if (edit.index >= info.itemcount)
                return Fail(kNoItem, "'%s' has no record %" PRIu32 " (it has %" PRIu32 ")", image, edit.index,
                            info.itemcount);
        } else if (varnelo_archive_find(archive, main, sub, &edit.index) != VARNELO_ARCHIVE_OK) {
            return Fail(kNoItem, "'%s' has no item %s", image, TagsOf(main, sub).c_str());
        }
    }
    const std::string old_tags = kind == VARNELO_EDIT_ADD ? std::string() : TagsOf(archive, edit.index);
    VarneloRecord old{};
    if (kind == VARNELO_EDIT_REMOVE) varnelo_archive_record(archive, edit.index, &old);

    // An added record's data: the file is opened here and read through that
    // handle, so that its name is not looked up again.
    std::unique_ptr<repack::RawSource> added;
    if (kind == VARNELO_EDIT_ADD) {
        const std::string &file = opt.args[3];
        added = repack::RawFile(file.c_str(), &why);
        if (added == nullptr) return Fail(kCannotOpen, "cannot read '%s': %s", file.c_str(), why.c_str());
        if (added->Size() > UINT32_MAX)
            return Fail(kFailure, "'%s' holds %" PRIu64 " bytes, more than the 4294967295 an item can hold",
                        file.c_str(), added->Size());
        edit.data.source = VARNELO_SOURCE_CALLBACK;
        edit.data.read = &ReadAdded;
        edit.data.context = added.get();
        edit.data.size = added->Size();
    }

    // Without -o the new container replaces IMAGE: it is written beside it
    // and renamed over it once IMAGE is closed, as when OUT is IMAGE.
    Options out = opt;
    if (out.output == nullptr) out.output = path;
    std::error_code ec;
    const bool to_stdout = ToStdout(out);
    const bool same = !to_stdout && std::filesystem::equivalent(std::filesystem::u8path(out.output),
                                                                std::filesystem::u8path(path), ec);
    const std::string shown = opt.output == nullptr ? std::string(image) : to_stdout ? "standard output" : out.output;
    uint32_t flags = info.enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (opt.force || same) flags |= VARNELO_WRITE_REPLACE;
    if (same) flags |= VARNELO_WRITE_DEFER_PUBLISH;
    Writer writer;
    if (const int code = CreateWriter(out, flags, &writer); code != kOk) return code;
    varnelo_writer_watch_temp(writer.get(), [](void *, const char *temp) { os::WatchTempFile(temp); }, nullptr);

    VarneloEditResult result = VARNELO_EDIT_RESULT_INIT;
    int32_t status = varnelo_writer_edit(writer.get(), archive, &edit, &result);
    if (status != VARNELO_ARCHIVE_OK) {
        const std::string what = kind == VARNELO_EDIT_ADD ? "cannot add a record to '" + std::string(image) + "'"
                                 : kind == VARNELO_EDIT_REMOVE
                                     ? "cannot remove record " + std::to_string(edit.index) + " from '" + image + "'"
                                     : "cannot rename record " + std::to_string(edit.index) + " of '" + image + "'";
        return Fail(WriterExit(status), "%s: %s; nothing was written", what.c_str(), varnelo_writer_message(writer.get()));
    }
    // The bar's names are those of the new table, worked out when it first
    // needs them.
    std::vector<std::string> names;
    const std::vector<Span> spans = ShowsProgress(opt) ? NewSpans(archive, info, edit, result) : std::vector<Span>();
    WriterBar bar(
        writer.get(), ShowsProgress(opt),
        [&](uint32_t i) {
            if (names.empty()) names = FileNamesOf(NewTable(archive, info.itemcount, edit));
            return i < names.size() ? names[i] : std::string();
        },
        [&](uint64_t position) { return RecordAt(spans, position); });
    os::HoldInterrupts(); // until the writer's temporary file is known
    status = varnelo_writer_finish(writer.get());
    os::ReleaseInterrupts();
    bar.Finish();
    if (status != VARNELO_ARCHIVE_OK)
        return Fail(WriterExit(status), "cannot make %s: %s", OutputName(out).c_str(), varnelo_writer_message(writer.get()));
    // What lookups find, told before the archive is closed.
    std::string found_tags, shadowed_tags;
    if (result.found != VARNELO_EDIT_NONE && result.found != result.index) found_tags = TagsOf(archive, result.found);
    if (result.shadowed != VARNELO_EDIT_NONE) shadowed_tags = TagsOf(archive, result.shadowed);
    if (same) {
        added.reset();
        varnelo_archive_close(archive);
        archive = nullptr;
        status = varnelo_writer_publish(writer.get());
        if (status != VARNELO_ARCHIVE_OK) return Fail(kCannotWrite, "%s", varnelo_writer_message(writer.get()));
    }
    writer.reset();
    if (to_stdout)
        if (const int code = FinishStdout(kOk); code != kOk) return code;

    const std::string new_tags = TagsOf(edit.maintype, edit.subtype);
    if (!opt.quiet && !found_tags.empty())
        Fail(kOk,
             "warning: record %" PRIu32 " (%s) is reachable only by its index: a lookup of its tags finds record %" PRIu32
             " (%s)",
             result.index, new_tags.c_str(), result.found, found_tags.c_str());
    if (!opt.quiet && !shadowed_tags.empty())
        Fail(kOk,
             "warning: record %" PRIu32 " (%s) is the one a lookup of its tags finds: record %" PRIu32
             " (%s), which it found before, is now reachable only by its index",
             result.index, new_tags.c_str(), result.shadowed, shadowed_tags.c_str());
    if (opt.quiet) return FinishStdout(kOk);
    std::FILE *to = to_stdout ? stderr : stdout;
    const std::string tail = std::string(info.enciphered ? "enciphered" : "plain") + " container, " +
                             Counted(result.itemcount, "item", "items") + ", " +
                             Counted(result.filesize, "byte", "bytes");
    if (kind == VARNELO_EDIT_ADD) {
        std::string moved;
        if (result.moved > 0)
            moved = Counted(result.movedcount, "record", "records") + " moved up by " +
                    Counted(result.moved, "byte", "bytes") + "; ";
        std::fprintf(to, "%s: record %" PRIu32 " (%s) added: %s at offset 0x%08" PRIx64 "; %s%s\n", shown.c_str(),
                     result.index, new_tags.c_str(), Counted(result.size_added, "byte", "bytes").c_str(),
                     result.offset, moved.c_str(), tail.c_str());
    } else if (kind == VARNELO_EDIT_REMOVE) {
        std::fprintf(to, "%s: record %" PRIu32 " (%s) removed, its data (%s at offset 0x%08" PRIx32 ") left unclaimed; %s\n",
                     shown.c_str(), result.index, old_tags.c_str(), Counted(old.held, "byte", "bytes").c_str(),
                     old.offset, tail.c_str());
    } else {
        std::fprintf(to, "%s: record %" PRIu32 " (%s) renamed %s; %s\n", shown.c_str(), result.index,
                     old_tags.c_str(), new_tags.c_str(), tail.c_str());
    }
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
