// varnelo extract-all: every record into its own file in a folder.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "check.h"
#include "cli.h"
#include "os.h"
#include "output.h"
#include "progress.h"

namespace varnelo::tool {

// Writes every record into its own file in -d DIR, with the policy for
// names that are already there. Returns kOk when every record was written
// or skipped; the first failure's code, or kLeftOut when the only shortfall
// is records the plug-in cannot reach.
int RunExtractAll(Session &s) {
    const Options &opt = *s.options;
    const char *path = opt.args[0].c_str();
    const char *folder = opt.dir != nullptr ? opt.dir : ".";
    Catalogue catalogue;
    Image image;
    if (const int code = s.OpenImage(path, &catalogue, &image); code != kOk) return code;
    std::vector<bool> only;
    if (const int code = SelectedRecords(catalogue, opt, &only); code != kOk) return code;

    // The folder (made, with its parents, when it is not there), and the
    // names in it, are settled before anything is written.
    os::OutputDir dir;
    std::string why;
    if (!os::MakeFolders(folder, &why) || !os::OpenOutputDir(folder, &dir, &why))
        return CloseAndFail(image, kCannotWrite, "cannot write into '%s': %s", folder, why.c_str());
    uint64_t total = 0;
    std::vector<std::string> names;
    names.reserve(catalogue.count());
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        if (only[i]) total += catalogue.record(i).filelen;
        names.push_back(catalogue.FileName(i));
        if (names.back().empty()) {
            os::CloseOutputDir(&dir);
            return CloseAndFail(image, kFailure, "out of memory");
        }
    }
    // The plug-in cannot reach a record that an earlier one's tags find:
    // such a record is left out, and its name is never written.
    auto left_out_by_reader = [&](uint32_t i) { return !catalogue.Reachable(i) && !s.BuiltIn(); };
    if (!opt.force && !opt.skip_existing) {
        for (uint32_t i = 0; i < catalogue.count(); ++i) {
            if (!only[i] || left_out_by_reader(i) || !os::ExistsInDir(dir, names[i].c_str())) continue;
            const bool itself = os::SameFileInDir(path, dir, names[i].c_str());
            os::CloseOutputDir(&dir);
            image.reset();
            if (itself)
                return Fail(kCannotWrite, "item %" PRIu32 " (%s) -> '%s': it is the image itself; nothing was written",
                            i, QuotedTags(catalogue.record(i).tags).c_str(), names[i].c_str());
            return Fail(kCannotWrite,
                        "'%s' is already in '%s' (record %" PRIu32 ", %s); nothing was written: --force replaces "
                        "existing files, --skip-existing skips them",
                        names[i].c_str(), folder, i, QuotedTags(catalogue.record(i).tags).c_str());
        }
    }

    uint32_t selected = 0;
    for (uint32_t i = 0; i < catalogue.count(); ++i) selected += only[i] ? 1 : 0;
    const bool rows = !opt.quiet;
    if (selected > 0 && rows) std::printf("%5s  %10s  %s\n", "index", "bytes", "file");

    int first_failure = kOk;
    uint32_t written = 0, skipped = 0, left_out = 0;
    uint64_t bytes = 0;
    Progress progress(os::StderrIsTerminal() && !opt.trace && !opt.quiet && !opt.verbose, total, stderr,
                      os::StderrColumns);
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        if (!only[i]) continue;
        const CatalogueRecord r = catalogue.record(i);
        const char *name = names[i].c_str();
        if (left_out_by_reader(i)) {
            ++left_out;
            progress.Finish();
            Fail(kLeftOut, "item %" PRIu32 " (%s): not reachable by its tags: left out (they find record %" PRIu32 ")",
                 i, QuotedTags(r.tags).c_str(), r.found);
            continue;
        }
        if (opt.skip_existing && os::ExistsInDir(dir, name)) {
            ++skipped;
            progress.Finish();
            if (rows) std::printf("%5" PRIu32 "  %10s  %s\n", i, "skipped", name);
            if (opt.verbose) std::fprintf(stderr, "record %" PRIu32 " (%s) -> '%s': skipped, already there\n", i,
                                          QuotedTags(r.tags).c_str(), name);
            std::fflush(stdout);
            continue;
        }

        int code = kOk;
        RecordStream item;
        os::Output out;
        bool exists = false, opened = false;
        if (!s.OpenRecord(image.get(), catalogue, i, &item)) {
            code = kNoItem;
            why = "the reader cannot open it";
        } else if (os::SameFileInDir(path, dir, name)) {
            why = "it is the image itself";
        } else if (!opt.force && os::ExistsInDir(dir, name)) {
            exists = true;
            why = std::strerror(EEXIST);
        } else {
            // Without --force the item gets its name only if nothing has
            // taken it by the time it was written whole.
            opened = os::ReplaceInDir(dir, name, &out, &why, !opt.force, opt.sync);
        }
        if (item.IsOpen() && !opened) code = kCannotWrite;
        if (opened) {
            uint64_t done = 0;
            const Sink sink = [&](const uint8_t *data, uint32_t n, std::string *reason) {
                if (std::fwrite(data, 1, n, out.stream) == n) return true;
                *reason = std::strerror(errno);
                return false;
            };
            const uint32_t size = item.Size();
            progress.SetLabel(names[i]);
            const Copied copied = CopyItem([&](uint8_t *data, uint32_t length) { return item.Read(data, length); },
                                           size, sink, s.buffer, &done, &why, [&](uint64_t n) { progress.Add(n); });
            if (copied == Copied::kEnded) {
                code = ShortReadCode(catalogue, i, done, size, &why);
                if (code == kShortItem) why = ShortfallText(catalogue, i, done);
            } else if (copied == Copied::kRefused) {
                code = kCannotWrite;
            }
            if (code == kOk && !os::CommitOutput(&out, &why)) {
                code = kCannotWrite;
                exists = out.name_taken;
            }
            if (code != kOk) os::AbandonOutput(&out);
        }
        item.Close();

        progress.Finish(); // the bar is drawn again on the next item's bytes
        if (code == kOk) {
            ++written;
            bytes += r.filelen;
            if (rows) std::printf("%5" PRIu32 "  %10" PRIu32 "  %s\n", i, r.filelen, name);
            if (opt.verbose) std::fprintf(stderr, "record %" PRIu32 " (%s) -> '%s': %s\n", i,
                                          QuotedTags(r.tags).c_str(), name, Counted(r.filelen, "byte", "bytes").c_str());
            std::fflush(stdout);
            continue;
        }
        Fail(code, "item %" PRIu32 " (%s) -> '%s': %s", i, QuotedTags(r.tags).c_str(), name, why.c_str());
        if (first_failure == kOk) first_failure = code;
        // A name that appeared since the folder was checked: the run stops,
        // as it would have before it began.
        if (exists) break;
    }
    progress.Finish();
    os::CloseOutputDir(&dir);
    image.reset();
    std::string summary = std::to_string(written) + " of " + Counted(selected, "item", "items") + ", " +
                          Counted(bytes, "byte", "bytes") + ", written to " + folder;
    if (skipped > 0) summary += "; " + std::to_string(skipped) + " skipped (already there)";
    if (left_out > 0) summary += "; " + std::to_string(left_out) + " left out: not reachable through the plug-in";
    if (rows) std::printf("%s\n", summary.c_str());
    if (first_failure == kOk && left_out > 0) first_failure = kLeftOut;
    return FinishStdout(first_failure);
}

} // namespace varnelo::tool
