// varnelo unpack: every record into its own file in a folder, with the
// manifest and the side file that pack needs to put the container back.
#include <cinttypes>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "os.h"
#include "output.h"
#include "progress.h"
#include "repack/repack.h"
#include "repack_cli.h"

namespace varnelo::tool {
namespace {

// Writes one file in `dir` through a temporary file beside it, which gets
// the name only when it is whole: over what has the name with `force`,
// otherwise only if nothing has taken the name by then. `fill` writes the
// bytes; `before_publish` runs once they are all there, just before the
// name is given, and may refuse. Returns kOk; otherwise the exit code with
// the reason in `*why`, the name as it was and no temporary file left.
int WriteInDir(const os::OutputDir &dir, const char *name, bool force,
               const std::function<bool(HoleWriter &, std::string *)> &fill,
               const std::function<bool(std::string *)> &before_publish, std::string *why) {
    os::Output out;
    if (!os::ReplaceInDir(dir, name, &out, why, !force)) return kCannotWrite;
    HoleWriter writer(out.stream);
    if (!fill(writer, why) || !writer.Finish(why)) {
        os::AbandonOutput(&out);
        return writer.failed() ? kCannotWrite : kCannotOpen;
    }
    if (!before_publish(why)) {
        os::AbandonOutput(&out);
        return kCannotWrite;
    }
    return os::CommitOutput(&out, why) ? kOk : kCannotWrite;
}

} // namespace

int RunUnpack(const Options &opt) {
    const char *path = opt.args[0].c_str();
    const char *image = opt.image_name.c_str(); // as messages name it
    {
        std::error_code ec;
        if (std::filesystem::is_directory(std::filesystem::u8path(path), ec))
            return Fail(kCannotOpen,
                        "'%s' is a folder: unpack takes a container file; varnelo pack %s -o IMAGE makes one from a "
                        "folder made by unpack",
                        image, image);
    }
    VarneloArchive *archive = nullptr;
    if (const int code = OpenArchive(path, image, &archive); code != kOk) return code;
    std::string why;
    std::unique_ptr<repack::RawSource> raw = repack::RawFile(path, &why);
    repack::Manifest m;
    if (raw == nullptr || !repack::Describe(archive, *raw, &m, &why)) {
        varnelo_archive_close(archive);
        return Fail(kCannotOpen, "cannot read '%s': %s", image, why.c_str());
    }

    // The folder (made, with its parents, when it is not there) and every
    // name in it are settled before anything is written.
    os::OutputDir dir;
    if (!os::MakeFolders(opt.dir, &why) || !os::OpenOutputDir(opt.dir, &dir, &why)) {
        varnelo_archive_close(archive);
        return Fail(kCannotWrite, "cannot write into '%s': %s", opt.dir, why.c_str());
    }
    // No name may be the image itself, even with --force.
    for (size_t i = 0; i <= m.records.size() + 1; ++i) {
        const char *name = i < m.records.size() ? m.records[i].file.c_str()
                           : i == m.records.size() ? repack::kSideName
                                                   : repack::kManifestName;
        if (os::ExistsInDir(dir, name) && os::SameFileInDir(path, dir, name)) {
            os::CloseOutputDir(&dir);
            varnelo_archive_close(archive);
            return Fail(kCannotWrite, "'%s' in '%s' is the image itself; nothing was written", name, opt.dir);
        }
    }
    if (!opt.force) {
        for (size_t i = 0; i <= m.records.size() + 1; ++i) {
            const bool is_record = i < m.records.size();
            const char *name = is_record ? m.records[i].file.c_str() : i == m.records.size() ? repack::kSideName
                                                                                             : repack::kManifestName;
            if (!os::ExistsInDir(dir, name)) continue;
            os::CloseOutputDir(&dir);
            varnelo_archive_close(archive);
            const std::string what = is_record ? "record " + std::to_string(i) + ", " +
                                                     RecordTagsText(m.records[i])
                                               : i == m.records.size() ? "the side file" : "the manifest";
            return Fail(kCannotWrite, "'%s' is already in '%s' (%s); nothing was written: --force replaces existing files",
                        name, opt.dir, what.c_str());
        }
    }

    // -q: errors only.
    if (!m.records.empty() && !opt.quiet) std::printf("%5s  %10s  %s\n", "index", "bytes", "file");
    int code = kOk;
    uint64_t total = 0;
    // With --force, an earlier unpack's manifest goes before the first file
    // is replaced, and the new one comes last: a run that stops part-way
    // leaves a folder without a manifest, which pack refuses, never an old
    // manifest beside new items.
    bool old_manifest_gone = !opt.force || !os::ExistsInDir(dir, repack::kManifestName);
    const auto clear_old_manifest = [&](std::string *reason) {
        if (old_manifest_gone) return true;
        if (!os::RemoveFromDir(dir, repack::kManifestName) && os::ExistsInDir(dir, repack::kManifestName)) {
            *reason = std::string("the earlier ") + repack::kManifestName + " cannot be removed";
            return false;
        }
        old_manifest_gone = true;
        return true;
    };
    const auto publish_manifest = [](std::string *) { return true; };
    uint64_t all = 0;
    for (const repack::RecordEntry &e : m.records) all += e.size;
    Progress progress(ShowsProgress(opt), all, stderr, os::StderrColumns);
    for (uint32_t i = 0; i < m.records.size() && code == kOk; ++i) {
        repack::RecordEntry &e = m.records[i];
        progress.SetLabel(e.file);
        code = WriteInDir(
            dir, e.file.c_str(), opt.force,
            [&](HoleWriter &w, std::string *reason) {
                return repack::StreamRecord(
                    archive, i, e.size,
                    [&](const uint8_t *data, size_t n) {
                        progress.Add(n);
                        return w.Write(data, n, reason);
                    },
                    &e.hash, reason);
            },
            clear_old_manifest, &why);
        progress.Finish(); // drawn again on the next record's bytes
        if (code != kOk) {
            Fail(code, "record %" PRIu32 " (%s) -> '%s': %s", i, RecordTagsText(e).c_str(), e.file.c_str(),
                 why.c_str());
            break;
        }
        total += e.size;
        if (!opt.quiet) {
            std::printf("%5" PRIu32 "  %10" PRIu64 "  %s%s%s\n", i, e.size, e.file.c_str(), e.note.empty() ? "" : "  ",
                        e.note.c_str());
            std::fflush(stdout);
        }
        if (opt.verbose)
            std::fprintf(stderr, "record %" PRIu32 " (%s) -> '%s': %s%s%s\n", i, RecordTagsText(e).c_str(),
                         e.file.c_str(), Counted(e.size, "byte", "bytes").c_str(), e.note.empty() ? "" : ", ",
                         e.note.c_str());
    }
    if (code == kOk) {
        code = WriteInDir(
            dir, repack::kSideName, opt.force,
            [&](HoleWriter &w, std::string *reason) {
                return repack::StreamSide(
                    *raw, m, [&](const uint8_t *data, size_t n) { return w.Write(data, n, reason); }, reason);
            },
            clear_old_manifest, &why);
        if (code != kOk) Fail(code, "'%s' in '%s': %s", repack::kSideName, opt.dir, why.c_str());
    }
    // The manifest last: a folder with a manifest is whole.
    if (code == kOk) {
        code = WriteInDir(
            dir, repack::kManifestName, opt.force,
            [&](HoleWriter &w, std::string *reason) {
                return repack::WriteManifest(
                    m, [&](const uint8_t *data, size_t n) { return w.Write(data, n, reason); }, reason);
            },
            publish_manifest, &why);
        if (code != kOk) Fail(code, "'%s' in '%s': %s", repack::kManifestName, opt.dir, why.c_str());
    }
    os::CloseOutputDir(&dir);
    raw.reset();
    varnelo_archive_close(archive);
    if (code != kOk) return code;
    if (!opt.quiet)
        std::printf("%s, %s, unpacked to %s (%s; %s: %s)\n", Counted(m.records.size(), "record", "records").c_str(),
                    Counted(total, "byte", "bytes").c_str(), opt.dir, repack::kManifestName, repack::kSideName,
                    Counted(m.sidesize, "byte", "bytes").c_str());
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
