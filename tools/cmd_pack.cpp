// varnelo pack: a container put back together from a folder that unpack
// made, with the items whose files changed stored anew.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <set>
#include <sstream>
#include <system_error>
#include <utility>
#include <vector>

#include "os.h"
#include "output.h"
#include "repack/repack.h"
#include "names.h"
#include "repack_cli.h"
#include "writer_bar.h"

namespace varnelo::tool {
namespace {

std::string InFolder(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// The size and hash of the open file `raw`, hashing only when its size is
// `expected` (else the hash is of no use). Returns true; false with the reason.
bool Measure(repack::RawSource &raw, uint64_t expected, uint64_t *size, bool *same_hash, uint64_t want_hash,
             std::string *why) {
    std::vector<uint8_t> chunk(size_t{4} << 20);
    repack::Hash64 h;
    uint64_t at = 0;
    for (;;) {
        size_t got = 0;
        if (!raw.Read(at, chunk.data(), chunk.size(), &got, why)) return false;
        if (got == 0) break;
        at += got;
        if (at > expected) { // longer than it was: changed, whatever it holds
            uint64_t more = 0;
            while (raw.Read(at + more, chunk.data(), chunk.size(), &got, why) && got > 0) more += got;
            *size = at + more;
            *same_hash = false;
            return true;
        }
        h.Update(chunk.data(), got);
    }
    *size = at;
    *same_hash = at == expected && h.Digest() == want_hash;
    return true;
}

// The item files that stay open from their check until the writer reads
// them; past this many, a file is opened again beneath the folder when it
// is read, and must be the very file that was checked.
constexpr size_t kKeptOpen = 256;

// An item file read for the writer while its hash is taken: the hash of
// the bytes the writer reads in order from the start tells whether a file
// whose size stayed has changed, with no pass of its own. The bytes are
// always those of the file checked: its descriptor, or a new one beneath
// the folder that leads to the same file.
struct Watched {
    VarneloFolder *folder = nullptr;
    std::string name;      // in the folder
    uint32_t flags = 0;    // VARNELO_BENEATH_*
    uint64_t device = 0;   // the file checked
    uint64_t inode = 0;
    uint64_t size = 0;
    bool check = false;    // its size stayed: the hash decides
    std::unique_ptr<repack::RawSource> raw; // open while it is being read
    repack::Hash64 hash;
    uint64_t next = 0;   // the bytes hashed so far, from the start
    bool broken = false; // read out of order: its hash needs a pass of its own

    // Opens the file again when it is closed. Returns true; false with the reason.
    bool Open(std::string *why) {
        if (raw != nullptr) return true;
        VarneloBeneathDetail detail;
        int32_t status = VARNELO_ARCHIVE_OK;
        raw = repack::FolderFile(folder, name, flags, &detail, &status);
        if (raw == nullptr) {
            *why = repack::BeneathReason(detail, name);
            return false;
        }
        if (detail.device != device || detail.inode != inode) {
            raw.reset();
            *why = "'" + name + "' was replaced by another file after it was checked";
            return false;
        }
        return true;
    }

    void Restart() {
        hash = repack::Hash64();
        next = 0;
        broken = false;
    }
};

Watched *g_open = nullptr; // the one watched file opened again that is open

int32_t ReadWatched(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *w = static_cast<Watched *>(context);
    std::string why;
    if (w->raw == nullptr) {
        if (g_open != nullptr) g_open->raw.reset();
        if (!w->Open(&why)) return 1;
        g_open = w;
    }
    if (!w->raw->Read(position, buffer, length, count, &why)) return 1;
    if (position == w->next && !w->broken) {
        w->hash.Update(static_cast<const uint8_t *>(buffer), *count);
        w->next += *count;
    } else {
        w->broken = true;
    }
    if (w->next == w->size && !w->broken) {
        w->raw.reset();
        if (g_open == w) g_open = nullptr;
    }
    return 0;
}

// True when `name` is a temporary file of the tool's outputs:
// ".BASE.PID-XXXX.tmp", PID in decimal digits, XXXX four hex digits.
bool IsTempName(const std::string &name) {
    const size_t n = name.size();
    if (n < 12 || name[0] != '.' || name.compare(n - 4, 4, ".tmp") != 0) return false;
    size_t at = n - 8; // the start of XXXX
    for (size_t i = at; i < at + 4; ++i)
        if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
    if (name[--at] != '-') return false;
    const size_t end = at;
    while (at > 0 && name[at - 1] >= '0' && name[at - 1] <= '9') --at;
    return at < end && at >= 3 && name[at - 1] == '.';
}

// Tells each file in `dir` that the manifest does not name, leaving out
// the manifest, the side file and the tool's temporary files: a warning
// each and a hint, or with --strict an error. Returns kOk; kUsage when
// --strict found one (or cannot list the folder).
int TellUnnamedFiles(const Options &opt, const std::string &dir, const repack::Manifest &m) {
    std::set<std::string> named = {repack::kManifestName, repack::kSideName};
    for (const repack::RecordEntry &e : m.records) named.insert(e.file);
    for (const repack::NewEntry &e : m.added) named.insert(e.file);
    std::vector<std::string> unnamed;
    std::error_code ec;
    std::filesystem::directory_iterator it(std::filesystem::u8path(dir), ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        if (it->is_directory(type_ec)) continue;
        const std::u8string u8 = it->path().filename().u8string();
        std::string name(u8.begin(), u8.end());
        if (named.count(name) == 0 && !IsTempName(name)) unnamed.push_back(std::move(name));
    }
    if (ec) {
        if (!opt.strict) return kOk; // packing needs only the files that the manifest names
        return Fail(kUsage, "cannot list '%s' for --strict: %s", dir.c_str(), ec.message().c_str());
    }
    if (unnamed.empty() || (opt.quiet && !opt.strict)) return kOk;
    std::sort(unnamed.begin(), unnamed.end());
    for (const std::string &name : unnamed)
        std::fprintf(stderr, "varnelo: %s'%s' is not in the manifest%s\n", opt.strict ? "" : "warning: ",
                     InFolder(dir, name).c_str(), opt.strict ? "" : ": it is not packed");
    std::fputs("varnelo: use varnelo add, or list it in the manifest\n", stderr);
    return opt.strict ? kUsage : kOk;
}

// A container held in memory, as a writer's sink fills it.
int32_t ToMemory(void *context, uint64_t position, const void *data, size_t length) {
    auto *bytes = static_cast<std::vector<uint8_t> *>(context);
    if (position != bytes->size()) return 1;
    try {
        if (data == nullptr) bytes->resize(bytes->size() + length);
        else bytes->insert(bytes->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    } catch (const std::bad_alloc &) {
        return 1;
    }
    return 0;
}

// The source of a new record's data: its file, opened beneath the folder once.
int32_t ReadNew(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    std::string why;
    return static_cast<repack::RawSource *>(context)->Read(position, buffer, length, count, &why) ? 0 : 1;
}

struct ArchiveCloser {
    VarneloArchive *a = nullptr;
    ~ArchiveCloser() { varnelo_archive_close(a); }
};

} // namespace

int RunPack(const Options &opt) {
    const std::string dir = opt.args[0];
    const std::string manifest_path = InFolder(dir, repack::kManifestName);
    if (const int code = RefuseTerminal(opt); code != kOk) return code;
    std::string why;
    // For the tests: the walk one part at a time that stands in where the
    // kernel has no openat2 (it refuses what openat2 refuses).
    if (const char *walk = std::getenv("VARNELO_TEST_WALK_ONLY"); walk != nullptr && std::strcmp(walk, "1") == 0)
        varnelo_folder_walk_only(1);
    // Every name the folder gives is opened beneath it, from this handle.
    VarneloFolder *folder = nullptr;
    int32_t syserror = 0;
    if (const int32_t code = varnelo_folder_open(dir.c_str(), &folder, &syserror); code != VARNELO_ARCHIVE_OK) {
        VarneloBeneathDetail d{};
        d.reason = code == VARNELO_ARCHIVE_E_NOT_REGULAR ? VARNELO_BENEATH_NOT_FILE : VARNELO_BENEATH_SYSTEM;
        d.syserror = syserror;
        return Fail(kCannotOpen, "cannot read '%s': %s", dir.c_str(),
                    code == VARNELO_ARCHIVE_E_NOT_REGULAR ? "it is not a folder" : repack::BeneathReason(d, dir).c_str());
    }
    struct FolderCloser {
        VarneloFolder *f;
        ~FolderCloser() { varnelo_folder_close(f); }
    } folder_closer{folder};
    const uint32_t beneath = opt.follow_links ? VARNELO_BENEATH_FOLLOW_LINKS : 0;
    VarneloBeneathDetail detail;
    int32_t opened = VARNELO_ARCHIVE_OK;
    std::shared_ptr<repack::RawSource> manifest_file =
        repack::FolderFile(folder, repack::kManifestName, beneath, &detail, &opened);
    if (manifest_file == nullptr) {
        // No manifest at all: a folder that unpack did not make.
        std::error_code ec;
        const auto status = std::filesystem::symlink_status(std::filesystem::u8path(manifest_path), ec);
        if (status.type() == std::filesystem::file_type::not_found)
            return Fail(kCannotOpen,
                        "'%s' holds no %s: pack takes a folder made by unpack; varnelo create makes a new container",
                        dir.c_str(), repack::kManifestName);
    }
    if (manifest_file == nullptr)
        return Fail(kCannotOpen, "cannot read '%s': %s", manifest_path.c_str(),
                    repack::BeneathReason(detail, repack::kManifestName).c_str());
    repack::Manifest m;
    bool unreadable = false;
    if (!repack::ReadManifest(manifest_file, &m, &why, &unreadable)) {
        if (unreadable) return Fail(kCannotOpen, "cannot read '%s': %s", manifest_path.c_str(), why.c_str());
        return Fail(kUsage, "%s:%s", manifest_path.c_str(), why.c_str());
    }

    if (const int code = TellUnnamedFiles(opt, dir, m); code != kOk) return code;

    const std::string side_path = InFolder(dir, repack::kSideName);
    std::unique_ptr<repack::RawSource> side = repack::FolderFile(folder, repack::kSideName, beneath, &detail, &opened);
    if (side == nullptr)
        return Fail(kCannotOpen, "cannot read '%s': %s", side_path.c_str(),
                    repack::BeneathReason(detail, repack::kSideName).c_str());
    if (side->Size() != m.sidesize)
        return Fail(kCannotOpen, "'%s' holds %" PRIu64 " bytes, but the manifest's side.size is %" PRIu64,
                    side_path.c_str(), side->Size(), m.sidesize);

    // Every item file, before anything is written: there, inside the
    // folder, a regular file, and readable. A file whose size differs from
    // the manifest's has changed; the others are hashed as the writer reads
    // them, and checked before the new container is published.
    const size_t count = m.records.size();
    const bool to_stdout = ToStdout(opt);
    std::vector<repack::ItemSource> items(count);
    std::vector<Watched> watched(count);
    size_t changed = 0;
    for (size_t i = 0; i < count; ++i) {
        const repack::RecordEntry &e = m.records[i];
        repack::ItemSource &src = items[i];
        src.kind = repack::ItemSource::kCallback;
        src.path = InFolder(dir, e.file);
        std::unique_ptr<repack::RawSource> raw = repack::FolderFile(folder, e.file, beneath, &detail, &opened);
        if (raw == nullptr && (detail.reason == VARNELO_BENEATH_SYSTEM || detail.reason == VARNELO_BENEATH_NOT_FILE))
            return Fail(kCannotOpen, "cannot read '%s' (record %" PRIu64 ", %s): %s", src.path.c_str(), uint64_t{i},
                        RecordTagsText(e).c_str(),
                        detail.reason == VARNELO_BENEATH_NOT_FILE ? "it is not a regular file"
                                                                  : repack::BeneathReason(detail, e.file).c_str());
        if (raw == nullptr)
            return Fail(kCannotOpen, "%s:%d: records[%" PRIu64 "].file: %s", manifest_path.c_str(), e.fileline,
                        uint64_t{i}, repack::BeneathReason(detail, e.file).c_str());
        src.size = raw->Size();
        if (src.size > UINT32_MAX)
            return Fail(kFailure, "'%s' (record %" PRIu64 ", %s) holds %" PRIu64 " bytes, more than the 4294967295 an item can hold",
                        src.path.c_str(), uint64_t{i}, RecordTagsText(e).c_str(), src.size);
        src.changed = src.size != e.size;
        if (!src.changed && src.size > 0 && to_stdout) {
            // Nothing written to standard output can be taken back: a file
            // changed at the same size is found before the one pass.
            bool same = false;
            uint64_t measured = 0;
            if (!Measure(*raw, e.size, &measured, &same, e.hash, &why))
                return Fail(kCannotOpen, "cannot read '%s' (record %" PRIu64 ", %s): %s", src.path.c_str(), uint64_t{i},
                            RecordTagsText(e).c_str(), why.c_str());
            src.changed = !same;
            if (!same) src.size = measured;
        }
        if (src.changed) ++changed;
        Watched &w = watched[i];
        w.folder = folder;
        w.name = e.file;
        w.flags = beneath;
        w.device = detail.device;
        w.inode = detail.inode;
        w.size = src.size;
        w.check = !src.changed && src.size > 0;
        if (i < kKeptOpen && src.size > 0) w.raw = std::move(raw);
        src.read = &ReadWatched;
        src.context = &w;
    }

    // The new records' files, opened beneath the folder before anything is
    // written and read through those handles.
    std::vector<std::unique_ptr<repack::RawSource>> added_files;
    for (size_t k = 0; k < m.added.size(); ++k) {
        const repack::NewEntry &e = m.added[k];
        const uint64_t i = count + k;
        const std::string path = InFolder(dir, e.file);
        const std::string tags = Quoted(e.maintype, kMainTypeBytes) + " " + Quoted(e.subtype, kSubTypeBytes);
        std::unique_ptr<repack::RawSource> raw = repack::FolderFile(folder, e.file, beneath, &detail, &opened);
        if (raw == nullptr && (detail.reason == VARNELO_BENEATH_SYSTEM || detail.reason == VARNELO_BENEATH_NOT_FILE))
            return Fail(kCannotOpen, "cannot read '%s' (record %" PRIu64 ", %s): %s", path.c_str(), i, tags.c_str(),
                        detail.reason == VARNELO_BENEATH_NOT_FILE ? "it is not a regular file"
                                                                  : repack::BeneathReason(detail, e.file).c_str());
        if (raw == nullptr)
            return Fail(kCannotOpen, "%s:%d: records[%" PRIu64 "].file: %s", manifest_path.c_str(), e.fileline, i,
                        repack::BeneathReason(detail, e.file).c_str());
        if (raw->Size() > UINT32_MAX)
            return Fail(kFailure, "'%s' (record %" PRIu64 ", %s) holds %" PRIu64 " bytes, more than the 4294967295 an item can hold",
                        path.c_str(), i, tags.c_str(), raw->Size());
        added_files.push_back(std::move(raw));
    }
    const bool adding = !m.added.empty();

    const bool enciphered = opt.enciphered ? true : opt.plain ? false : m.enciphered;
    uint32_t flags = enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (opt.force) flags |= VARNELO_WRITE_REPLACE;
    // With new records, the container's own records are packed into memory
    // and the new ones added to that, one after another, the last addition
    // written to the output (made here, so that its refusals come first).
    Writer final_writer;
    std::vector<uint8_t> packed_bytes;
    if (adding) {
        if (const int code = CreateWriter(opt, flags | VARNELO_WRITE_DEFER_PUBLISH, &final_writer); code != kOk)
            return code;
        varnelo_writer_watch_temp(final_writer.get(), [](void *, const char *temp) { os::WatchTempFile(temp); }, nullptr);
    }
    repack::GapSource gaps;
    gaps.raw = side.get();
    Writer writer;
    int32_t status = VARNELO_ARCHIVE_OK;
    for (int pass = 0; pass < 2; ++pass) {
        if (adding) {
            packed_bytes.clear();
            VarneloWriter *made = nullptr;
            if (varnelo_writer_create_sink(&ToMemory, &packed_bytes, flags & VARNELO_WRITE_ENCIPHERED, &made) !=
                VARNELO_ARCHIVE_OK)
                return Fail(kFailure, "out of memory");
            writer.reset(made);
        } else {
            if (const int code = CreateWriter(opt, flags | VARNELO_WRITE_DEFER_PUBLISH, &writer); code != kOk)
                return code;
            // An interrupt removes the writer's temporary file, as it does the tool's own.
            varnelo_writer_watch_temp(writer.get(), [](void *, const char *temp) { os::WatchTempFile(temp); }, nullptr);
        }
        WriterBar bar(writer.get(), ShowsProgress(opt), [&](uint32_t i) { return m.records[i].file; });
        os::HoldInterrupts(); // until the writer's temporary file is known
        const bool packed = repack::Pack(m, items, gaps, nullptr, enciphered, writer.get(), &status, &why);
        os::ReleaseInterrupts();
        bar.Finish();
        if (g_open != nullptr) g_open->raw.reset();
        g_open = nullptr;
        if (!packed && status == repack::kManifestFault) return Fail(kUsage, "%s:%s", manifest_path.c_str(), why.c_str());
        if (!packed) return WriterFailed(opt, status, why);
        // The files whose size stayed: the same bytes, or changed after all.
        size_t found = 0;
        for (size_t i = 0; i < count; ++i) {
            Watched &w = watched[i];
            if (!w.check || items[i].changed) {
                w.Restart();
                continue;
            }
            bool same = false;
            if (w.broken || w.next != w.size) {
                uint64_t size = 0;
                if (g_open != nullptr) g_open->raw.reset();
                g_open = nullptr;
                if (!w.Open(&why) || !Measure(*w.raw, m.records[i].size, &size, &same, m.records[i].hash, &why))
                    return Fail(kCannotOpen, "cannot read '%s' (record %" PRIu64 ", %s): %s", items[i].path.c_str(),
                                uint64_t{i}, RecordTagsText(m.records[i]).c_str(), why.c_str());
                w.raw.reset();
            } else {
                same = w.hash.Digest() == m.records[i].hash;
            }
            w.Restart();
            if (!same) {
                items[i].changed = true;
                ++found;
            }
        }
        if (found == 0) break;
        if (to_stdout && !adding) // what went out cannot be taken back
            return Fail(kCannotOpen, "an item file changed while the container was written to standard output");
        // Changed without changing size: laid out again with them changed,
        // by a new writer once this one is gone.
        changed += found;
        writer.reset();
    }
    VarneloWriteResult result{};
    if (adding) {
        writer.reset();
        // Each new record added as add adds it: to the container so far, in
        // memory, and the last one to the output.
        std::vector<uint8_t> next;
        for (size_t k = 0; k < m.added.size(); ++k) {
            const repack::NewEntry &e = m.added[k];
            const bool last = k + 1 == m.added.size();
            ArchiveCloser archive;
            if (varnelo_archive_open_memory(packed_bytes.data(), packed_bytes.size(), &archive.a, nullptr) !=
                VARNELO_ARCHIVE_OK)
                return Fail(kFailure, "cannot read the packed container back to add record %" PRIu64, uint64_t{count + k});
            Writer edit_writer;
            next.clear();
            if (!last) {
                VarneloWriter *made = nullptr;
                if (varnelo_writer_create_sink(&ToMemory, &next, flags & VARNELO_WRITE_ENCIPHERED, &made) !=
                    VARNELO_ARCHIVE_OK)
                    return Fail(kFailure, "out of memory");
                edit_writer.reset(made);
            }
            VarneloWriter *target = last ? final_writer.get() : edit_writer.get();
            VarneloEdit edit = VARNELO_EDIT_INIT;
            edit.kind = VARNELO_EDIT_ADD;
            std::memcpy(edit.maintype, e.maintype, kMainTypeBytes);
            std::memcpy(edit.subtype, e.subtype, kSubTypeBytes);
            edit.data.source = VARNELO_SOURCE_CALLBACK;
            edit.data.read = &ReadNew;
            edit.data.context = added_files[k].get();
            edit.data.size = added_files[k]->Size();
            VarneloEditResult done = VARNELO_EDIT_RESULT_INIT;
            status = varnelo_writer_edit(target, archive.a, &edit, &done);
            if (status != VARNELO_ARCHIVE_OK)
                return Fail(WriterExit(status), "cannot add record %" PRIu64 " ('%s'): %s; nothing was written",
                            uint64_t{count + k}, InFolder(dir, e.file).c_str(), varnelo_writer_message(target));
            if (last) os::HoldInterrupts(); // until the writer's temporary file is known
            status = varnelo_writer_finish(target);
            if (last) os::ReleaseInterrupts();
            if (status != VARNELO_ARCHIVE_OK) {
                if (last) return WriterFailed(opt, status, varnelo_writer_message(target));
                return Fail(WriterExit(status), "cannot add record %" PRIu64 " ('%s'): %s; nothing was written",
                            uint64_t{count + k}, InFolder(dir, e.file).c_str(), varnelo_writer_message(target));
            }
            result.itemcount = done.itemcount;
            result.filesize = done.filesize;
            if (!last) packed_bytes.swap(next);
        }
        changed += m.added.size();
        writer = std::move(final_writer);
    }
    status = to_stdout ? VARNELO_ARCHIVE_OK : varnelo_writer_publish(writer.get());
    if (status != VARNELO_ARCHIVE_OK) {
        const std::string message = varnelo_writer_message(writer.get());
        if (status == VARNELO_ARCHIVE_E_EXISTS) return WriterFailed(opt, status, message);
        return Fail(kCannotWrite, "%s", message.c_str());
    }
    if (!adding) varnelo_writer_result(writer.get(), &result);
    TellPlaced(opt, writer.get(), m, items);
    for (size_t k = 0; opt.verbose && k < m.added.size(); ++k) {
        const uint32_t i = static_cast<uint32_t>(count + k);
        uint32_t offset = 0, filelen = 0;
        if (varnelo_writer_placed(writer.get(), i, &offset, nullptr, &filelen) != VARNELO_ARCHIVE_OK) continue;
        std::fprintf(stderr, "record %" PRIu32 " (%s %s): %s at 0x%08" PRIx32 ", added\n", i,
                     Quoted(m.added[k].maintype, kMainTypeBytes).c_str(), Quoted(m.added[k].subtype, kSubTypeBytes).c_str(),
                     Counted(filelen, "byte", "bytes").c_str(), offset);
    }
    writer.reset();
    // What standard output refused is told instead of the summary.
    if (to_stdout)
        if (const int code = FinishStdout(kOk); code != kOk) return code;
    if (!opt.quiet)
        std::fprintf(to_stdout ? stderr : stdout, "%s: %s container, %s, %s; %" PRIu64 " changed\n",
                     to_stdout ? "standard output" : opt.output, enciphered ? "enciphered" : "plain",
                    Counted(result.itemcount, "item", "items").c_str(), Counted(result.filesize, "byte", "bytes").c_str(),
                    uint64_t{changed});
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
