// varnelo extract: one item, by its file name (or a pattern that matches
// it alone), by its tags or by its index, to a file or to standard output.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "os.h"
#include "pattern.h"
#include "output.h"
#include "progress.h"

namespace varnelo::tool {
namespace {

// A sink that writes to `out`.
Sink WriteTo(std::FILE *out) {
    // The stream pointer is captured by value, so the stream must stay open for as long as the
    // sink is in use.
    return [out](const uint8_t *data, uint32_t n, std::string *why) {
        if (std::fwrite(data, 1, n, out) == n) return true;
        *why = std::strerror(errno);
        // A short count from fwrite counts as a refusal, and errno is read at once, before another
        // library call can change it.
        return false;
    };
}

} // namespace

// Tells why a read stopped early by comparing done with the bytes held for the record. With size
// 100 and held 60, stopping at 40 is the reader's failure (kFailure), while stopping at 60 means
// the data itself runs out (kShortItem). An index outside the catalogue is never looked up and
// counts as kShortItem. RunExtractAll relies on the same split.
int ShortReadCode(const Catalogue &catalogue, uint32_t index, uint64_t done, uint32_t size, std::string *why) {
    if (index < catalogue.count() && done < catalogue.record(index).held) {
        *why = "the reader delivered nothing at byte " + std::to_string(done) + " of " + std::to_string(size) +
               " although the file holds them (out of memory or a read error)";
        return kFailure;
    }
    *why = "its data ends after " + std::to_string(done) + " of " + Counted(size, "byte", "bytes");
    return kShortItem;
}

// Writes one item, exactly filelen bytes, to -o FILE (replaced atomically,
// or written in place when it is no regular file) or to standard output.
// Returns kOk once the item was read and written whole; otherwise the code
// of the first thing that failed, with FILE left as it was.
int RunExtract(Session &s) {
    const Options &opt = *s.options;
    const char *path = opt.args[0].c_str();
    const char *name = opt.image_name.c_str();
    const ImageOps &ops = *s.reader.ops;

    std::string main, sub, why;
    const bool by_name = !opt.index.has_value() && opt.args.size() == 2;
    if (!opt.index.has_value() && !by_name &&
        (!ParseTag(opt.args[1], kMainTypeBytes, &main, &why) || !ParseTag(opt.args[2], kSubTypeBytes, &sub, &why)))
        return Usage(why);

    const bool to_stdout = opt.output == nullptr || std::strcmp(opt.output, "-") == 0;
    if (opt.output == nullptr && os::StdoutIsTerminal())
        return Fail(kCannotWrite, "item data is not written to a terminal: give -o FILE, or -o - to write it anyway");

    Catalogue catalogue;
    Image image;
    if (const int code = s.OpenImage(path, &catalogue, &image); code != kOk) return code;

    // NAME: the record of that file name; where none has it, the one record
    // that it matches as a pattern.
    std::optional<uint32_t> chosen = opt.index;
    if (by_name) {
        const std::string &wanted = opt.args[1];
        for (uint32_t i = 0; i < catalogue.count() && !chosen.has_value(); ++i)
            if (catalogue.FileName(i) == wanted) chosen = i;
        if (!chosen.has_value()) {
            std::vector<std::string> unmatched;
            const std::vector<bool> hit = SelectRecords(catalogue, {wanted}, &unmatched);
            std::vector<uint32_t> hits;
            for (uint32_t i = 0; i < catalogue.count(); ++i)
                if (hit[i]) hits.push_back(i);
            if (hits.empty()) return CloseAndFail(image, kNoItem, "%s", NoMatchText(catalogue, wanted).c_str());
            if (hits.size() > 1) {
                // The first twenty, then how many more.
                std::string which;
                for (size_t k = 0; k < hits.size() && k < 20; ++k)
                    which += (k == 0 ? "'" : ", '") + catalogue.FileName(hits[k]) + "' (record " +
                             std::to_string(hits[k]) + ")";
                if (hits.size() > 20) which += " and " + std::to_string(hits.size() - 20) + " more";
                image.reset();
                return Usage("'" + wanted + "' matches " + std::to_string(hits.size()) +
                             " records: " + which + "; extract takes one");
            }
            chosen = hits[0];
        }
    }

    RecordStream item;
    std::string what; // the item, as messages name it
    uint32_t record = 0; // its record in the catalogue
    if (chosen.has_value()) {
        const uint32_t index = *chosen;
        record = index;
        if (index >= catalogue.count())
            return CloseAndFail(image, kNoItem, "no record %u in '%s': it has %u", index, name, catalogue.count());
        const CatalogueRecord r = catalogue.record(index);
        what = "record " + std::to_string(index) + " (" + QuotedTags(r.tags) + ")";
        if (r.found != index && !s.BuiltIn())
            return CloseAndFail(image, kLeftOut, "%s is not reachable through the plug-in: its tags find record %u",
                                what.c_str(), r.found);
        if (!s.OpenRecord(image.get(), catalogue, index, &item))
            return CloseAndFail(image, kFailure, "the reader cannot open %s", what.c_str());
    } else {
        const auto *m = reinterpret_cast<const uint8_t *>(main.data());
        const auto *t = reinterpret_cast<const uint8_t *>(sub.data());
        what = "the item " + Quoted(m, kMainTypeBytes) + " " + Quoted(t, kSubTypeBytes);
        // Img_OpenItem compares exactly 8 and 16 bytes: both are full-width,
        // NUL-terminated buffers.
        ItemHandle *handle = ops.Img_OpenItem(image.get(), main.data(), sub.data());
        record = catalogue.Find(m, t);
        if (handle == nullptr)
            return CloseAndFail(image, kNoItem, "no item %s %s in '%s'", Quoted(m, kMainTypeBytes).c_str(),
                                Quoted(t, kSubTypeBytes).c_str(), name);
        item.OpenItem(ops, image.get(), handle);
    }
    const uint32_t size = item.Size();

    os::Output out;
    if (!to_stdout) {
        bool opened = false;
        if (os::SameFile(path, opt.output)) why = "it is the image itself";
        else opened = os::OpenOutput(opt.output, &out, &why, opt.sync);
        if (!opened) {
            item.Close();
            return CloseAndFail(image, kCannotWrite, "cannot write '%s': %s", opt.output, why.c_str());
        }
    }

    uint64_t done = 0;
    Copied copied;
    {
        Progress progress(os::StderrIsTerminal() && !opt.trace && !opt.quiet && !opt.verbose, size, stderr,
                          os::StderrColumns);
        progress.SetLabel(opt.index.has_value() ? "record " + std::to_string(*opt.index)
                          : by_name             ? opt.args[1]
                                                : opt.args[1] + " " + opt.args[2]);
        copied = CopyItem([&](uint8_t *data, uint32_t length) { return item.Read(data, length); }, size,
                          WriteTo(to_stdout ? stdout : out.stream), s.buffer, &done, &why,
                          [&](uint64_t bytes) { progress.Add(bytes); });
    }
    item.Close();
    image.reset();

    const std::string target = to_stdout ? std::string("standard output") : "'" + std::string(opt.output) + "'";
    auto told = [&](int code) {
        if (code == kOk && opt.verbose)
            std::fprintf(stderr, "%s -> %s: %s\n", what.c_str(), target.c_str(), Counted(size, "byte", "bytes").c_str());
        return code;
    };
    if (to_stdout) {
        if (copied == Copied::kWhole) return told(FinishStdout(kOk));
        std::fflush(stdout);
    } else if (copied == Copied::kWhole) {
        if (os::CommitOutput(&out, &why)) return told(kOk);
        return Fail(kCannotWrite, "cannot write '%s': %s", opt.output, why.c_str());
    } else {
        os::AbandonOutput(&out);
    }
    if (copied == Copied::kEnded) {
        const int code = ShortReadCode(catalogue, record, done, size, &why);
        return Fail(code, "cannot read %s in full: %s", what.c_str(), why.c_str());
    }
    return Fail(kCannotWrite, "cannot write %s: %s", target.c_str(), why.c_str());
}

} // namespace varnelo::tool
