// varnelo create: a new container from tags and files, or from a folder of
// files named as extract-all names them.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "cli.h"
#include "names.h"
#include "os.h"
#include "output.h"
#include "repack/repack.h"
#include "repack_cli.h"
#include "writer_bar.h"

namespace varnelo::tool {
namespace {

// The files of a folder's records that stay open from their check until
// the writer reads them; past this many, a file is opened again beneath the
// folder when it is read, and must be the very file that was checked.
constexpr size_t kKeptOpen = 256;

// One record to write: its tags and the file of its bytes, open, or (in a
// folder) closed until it is read.
struct NewRecord {
    RecordTags tags{};
    std::string name;  // in the folder
    std::string shown; // the file as messages name it
    std::unique_ptr<repack::RawSource> file;
    uint64_t size = 0;
    VarneloFolder *folder = nullptr; // the folder that `name` is opened again beneath
    uint64_t device = 0, inode = 0;  // the file checked
};

// The folder that a command reads, given back when it goes.
struct FolderCloser {
    VarneloFolder *f = nullptr;
    ~FolderCloser() { varnelo_folder_close(f); }
};

std::string TagsText(const uint8_t *maintype, const uint8_t *subtype) {
    return Quoted(maintype, kMainTypeBytes) + " " + Quoted(subtype, kSubTypeBytes);
}

std::string InFolder(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// A name of the folder as messages show it: control bytes as \xNN, so
// that a name cannot forge a line of its own.
std::string ShownName(const std::string &name) {
    std::string shown;
    for (const char ch : name) {
        const auto b = static_cast<unsigned char>(ch);
        if (b >= 0x20 && b != 0x7F) {
            shown += ch;
            continue;
        }
        char esc[5];
        std::snprintf(esc, sizeof esc, "\\x%02x", b);
        shown += esc;
    }
    return shown;
}

// Why `name` was not read as tags, after its name in a message.
std::string NameRefusal(const VarneloNameTags &t) {
    switch (t.reason) {
    case VARNELO_NAME_SUFFIX:
        return "it ends in a '~N' suffix, which extract-all adds to a record whose name an earlier record has: "
               "the name does not tell that record's tags";
    case VARNELO_NAME_NO_DOT:
        return "it has no '.' between a main type and a subtype";
    case VARNELO_NAME_BAD_ESCAPE:
        return "it has a '%' without two hex digits after it";
    case VARNELO_NAME_TOO_LONG:
        return "a part of it reads as more bytes than its tag holds (8 for the main type, 16 for the subtype)";
    case VARNELO_NAME_NOT_GIVEN:
        return "it reads as the tags " + TagsText(t.maintype, t.subtype) + ", which extract-all names '" + t.given +
               "'";
    default:
        return "two pairs of tags have this name, " + TagsText(t.maintype, t.subtype) + " and " +
               TagsText(t.othermain, t.othersub);
    }
}

// Reads the command line's MAINTYPE SUBTYPE FILE triples into `records`.
// Returns kOk; otherwise the exit code, told.
int FromTags(const Options &opt, std::vector<NewRecord> *records) {
    if (opt.args.size() % 3 != 0)
        return Usage("create takes a folder, or MAINTYPE SUBTYPE FILE for each record (" +
                     std::to_string(opt.args.size()) + " arguments given)");
    for (size_t i = 0; i < opt.args.size(); i += 3) {
        std::string main, sub, why;
        if (!ParseTag(opt.args[i], kMainTypeBytes, &main, &why) || !ParseTag(opt.args[i + 1], kSubTypeBytes, &sub, &why))
            return Usage(why);
        NewRecord r;
        std::memcpy(r.tags.maintype, main.data(), kMainTypeBytes);
        std::memcpy(r.tags.subtype, sub.data(), kSubTypeBytes);
        r.shown = opt.args[i + 2];
        r.file = repack::RawFile(r.shown.c_str(), &why);
        if (r.file == nullptr) return Fail(kCannotOpen, "cannot read '%s': %s", r.shown.c_str(), why.c_str());
        r.size = r.file->Size();
        records->push_back(std::move(r));
    }
    return kOk;
}

// Reads the folder `dir` into `records`, in the byte-wise order of its
// names, each name read back as tags and its file opened beneath the
// folder, which `*closer` holds. Returns kOk; otherwise the exit code, told.
int FromFolder(const std::string &dir, std::vector<NewRecord> *records, FolderCloser *closer) {
    VarneloFolder *folder = nullptr;
    int32_t syserror = 0;
    if (const int32_t code = varnelo_folder_open(dir.c_str(), &folder, &syserror); code != VARNELO_ARCHIVE_OK) {
        if (code == VARNELO_ARCHIVE_E_NOT_REGULAR)
            return Fail(kCannotOpen, "cannot read '%s': it is not a folder", dir.c_str());
        VarneloBeneathDetail d{};
        d.reason = VARNELO_BENEATH_SYSTEM;
        d.syserror = syserror;
        return Fail(kCannotOpen, "cannot read '%s': %s", dir.c_str(), repack::BeneathReason(d, dir).c_str());
    }
    closer->f = folder;

    // The names; every file is then opened beneath the folder's handle.
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::u8path(dir), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const std::u8string name = it->path().filename().u8string();
        names.emplace_back(name.begin(), name.end());
    }
    if (ec) return Fail(kCannotOpen, "cannot read '%s': %s", dir.c_str(), ec.message().c_str());
    std::sort(names.begin(), names.end());
    if (std::binary_search(names.begin(), names.end(), std::string(repack::kManifestName)))
        return Fail(kUsage, "'%s' holds %s: it is a folder that unpack made, which varnelo pack puts back together",
                    dir.c_str(), repack::kManifestName);

    size_t refused = 0;
    for (const std::string &name : names) {
        VarneloNameTags t;
        varnelo_archive_name_tags(name.data(), name.size(), &t);
        if (t.reason != VARNELO_NAME_READ_OK) {
            Fail(kUsage, "'%s' is not a name that reads back as tags: %s", InFolder(dir, ShownName(name)).c_str(),
                 NameRefusal(t).c_str());
            ++refused;
            continue;
        }
        NewRecord r;
        std::memcpy(r.tags.maintype, t.maintype, kMainTypeBytes);
        std::memcpy(r.tags.subtype, t.subtype, kSubTypeBytes);
        r.name = name;
        r.shown = InFolder(dir, ShownName(name));
        records->push_back(std::move(r));
    }
    if (refused > 0) {
        std::fputs("varnelo: create reads a folder whose names extract-all gives to tags that read back; for an "
                   "exact copy of a container use unpack and pack, or give each record's tags: "
                   "create -o IMAGE MAINTYPE SUBTYPE FILE...\n",
                   stderr);
        return kUsage;
    }
    for (size_t i = 0; i < records->size(); ++i) {
        NewRecord &r = (*records)[i];
        VarneloBeneathDetail detail;
        int32_t status = VARNELO_ARCHIVE_OK;
        r.file = repack::FolderFile(folder, r.name, 0, &detail, &status);
        if (r.file == nullptr)
            return Fail(kCannotOpen, "cannot read '%s': %s", r.shown.c_str(),
                        detail.reason == VARNELO_BENEATH_NOT_FILE ? "it is not a regular file"
                                                                  : repack::BeneathReason(detail, r.name).c_str());
        r.size = r.file->Size();
        r.folder = folder;
        r.device = detail.device;
        r.inode = detail.inode;
        if (i >= kKeptOpen) r.file.reset();
    }
    return kOk;
}

// The writer's source of a record's bytes: its file, opened again beneath
// the folder when it was closed (the file checked, or a failure), and
// closed once its last byte is read.
int32_t ReadRecordFile(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *r = static_cast<NewRecord *>(context);
    if (r->file == nullptr) {
        if (r->folder == nullptr) return 1;
        VarneloBeneathDetail detail;
        int32_t status = VARNELO_ARCHIVE_OK;
        r->file = repack::FolderFile(r->folder, r->name, 0, &detail, &status);
        if (r->file == nullptr) return 1;
        if (detail.device != r->device || detail.inode != r->inode) {
            r->file.reset();
            return 1;
        }
    }
    std::string why;
    if (!r->file->Read(position, buffer, length, count, &why)) return 1;
    if (r->folder != nullptr && position + *count >= r->size) r->file.reset();
    return 0;
}

} // namespace

int RunCreate(const Options &opt) {
    if (const int code = RefuseTerminal(opt); code != kOk) return code;
    uint8_t header[VARNELO_HEADER_SIZE] = {};
    std::memcpy(header, VARNELO_SIGNATURE, VARNELO_SIGNATURE_SIZE);
    std::string why;
    if (opt.header != nullptr) {
        std::unique_ptr<repack::RawSource> file = repack::RawFile(opt.header, &why);
        if (file == nullptr) return Fail(kCannotOpen, "cannot read '%s': %s", opt.header, why.c_str());
        size_t got = 0;
        if (file->Size() != VARNELO_HEADER_SIZE)
            return Fail(kUsage, "'%s' holds %s; a header is 80 bytes", opt.header,
                        Counted(file->Size(), "byte", "bytes").c_str());
        if (!file->Read(0, header, sizeof header, &got, &why) || got != sizeof header)
            return Fail(kCannotOpen, "cannot read '%s': %s", opt.header, why.empty() ? "it changed size" : why.c_str());
    }

    std::vector<NewRecord> records;
    const bool from_folder = opt.args.size() == 1;
    FolderCloser folder;
    const int code = from_folder ? FromFolder(opt.args[0], &records, &folder) : FromTags(opt, &records);
    if (code != kOk) return code;
    const bool to_stdout = ToStdout(opt);
    for (const NewRecord &r : records) {
        if (r.size > UINT32_MAX)
            return Fail(kFailure, "'%s' holds %" PRIu64 " bytes, more than the 4294967295 an item can hold",
                        r.shown.c_str(), r.size);
        const std::string path = from_folder ? InFolder(opt.args[0], r.name) : r.shown;
        if (!to_stdout && os::SameFile(opt.output, path.c_str()))
            return Fail(kUsage, "'%s' is IMAGE and the file of a record: a container is not made of itself",
                        r.shown.c_str());
    }

    uint32_t flags = opt.enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (opt.force) flags |= VARNELO_WRITE_REPLACE;
    Writer writer;
    if (const int made = CreateWriter(opt, flags, &writer); made != kOk) return made;
    varnelo_writer_watch_temp(writer.get(), [](void *, const char *temp) { os::WatchTempFile(temp); }, nullptr);
    varnelo_writer_set_header(writer.get(), header);
    for (NewRecord &r : records) {
        VarneloWriterItem item{};
        item.maintype = r.tags.maintype;
        item.subtype = r.tags.subtype;
        item.source = VARNELO_SOURCE_CALLBACK;
        item.placement = VARNELO_PLACE_AUTO;
        item.read = &ReadRecordFile;
        item.context = &r;
        item.size = r.size;
        if (const int32_t status = varnelo_writer_add(writer.get(), &item, nullptr); status != VARNELO_ARCHIVE_OK)
            return Fail(WriterExit(status), "cannot make %s: %s", OutputName(opt).c_str(),
                        varnelo_writer_message(writer.get()));
    }
    std::vector<std::string> names; // worked out when the bar first needs them
    WriterBar bar(writer.get(), ShowsProgress(opt), [&](uint32_t i) {
        if (names.empty()) {
            std::vector<RecordTags> tags;
            for (const NewRecord &r : records) tags.push_back(r.tags);
            names = FileNamesOf(tags);
        }
        return i < names.size() ? names[i] : std::string();
    });
    os::HoldInterrupts(); // until the writer's temporary file is known
    const int32_t status = varnelo_writer_finish(writer.get());
    os::ReleaseInterrupts();
    bar.Finish();
    if (status != VARNELO_ARCHIVE_OK)
        return Fail(WriterExit(status), "cannot make %s: %s", OutputName(opt).c_str(),
                    varnelo_writer_message(writer.get()));
    VarneloWriteResult result{};
    varnelo_writer_result(writer.get(), &result);
    if (opt.verbose)
        for (uint32_t i = 0; i < records.size(); ++i) {
            uint32_t offset = 0, filelen = 0;
            varnelo_writer_placed(writer.get(), i, &offset, nullptr, &filelen);
            std::fprintf(stderr, "record %" PRIu32 " (%s): %s at 0x%08" PRIx32 " from '%s'\n", i,
                         QuotedTags(records[i].tags).c_str(), Counted(filelen, "byte", "bytes").c_str(), offset,
                         records[i].shown.c_str());
        }
    writer.reset();
    if (to_stdout)
        if (const int written = FinishStdout(kOk); written != kOk) return written;
    if (!opt.quiet)
        std::fprintf(to_stdout ? stderr : stdout, "%s: %s container, %s, %s\n",
                     to_stdout ? "standard output" : opt.output, opt.enciphered ? "enciphered" : "plain",
                     Counted(result.itemcount, "item", "items").c_str(),
                     Counted(result.filesize, "byte", "bytes").c_str());
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
