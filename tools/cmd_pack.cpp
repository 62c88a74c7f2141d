// varnelo pack: a container put back together from a folder that unpack
// made, with the items whose files changed stored anew.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "os.h"
#include "repack/repack.h"
#include "repack_cli.h"

namespace varnelo::tool {
namespace {

std::string InFolder(const std::string &dir, const std::string &name) {
    if (dir.empty()) return name;
    const char last = dir.back();
    return last == '/' || last == '\\' ? dir + name : dir + "/" + name;
}

// Reads the whole file at `path`. Returns true; false with the reason.
bool ReadText(const std::string &path, std::string *text, std::string *why) {
    std::unique_ptr<repack::RawSource> raw = repack::RawFile(path.c_str(), why);
    if (raw == nullptr) return false;
    text->clear();
    char chunk[65536];
    for (uint64_t at = 0;;) {
        size_t got = 0;
        if (!raw->Read(at, chunk, sizeof chunk, &got, why)) return false;
        if (got == 0) return true;
        text->append(chunk, got);
        at += got;
        if (text->size() > (size_t{1} << 33)) {
            *why = "it is too large for a manifest";
            return false;
        }
    }
}

// The size and hash of the file at `path`, hashing only when its size is
// `expected` (else the hash is of no use). Returns true; false with the reason.
bool Measure(const std::string &path, uint64_t expected, uint64_t *size, bool *same_hash, uint64_t want_hash,
             std::string *why) {
    std::unique_ptr<repack::RawSource> raw = repack::RawFile(path.c_str(), why);
    if (raw == nullptr) return false;
    std::vector<uint8_t> chunk(size_t{4} << 20);
    repack::Hash64 h;
    uint64_t at = 0;
    for (;;) {
        size_t got = 0;
        if (!raw->Read(at, chunk.data(), chunk.size(), &got, why)) return false;
        if (got == 0) break;
        at += got;
        if (at > expected) { // longer than it was: changed, whatever it holds
            uint64_t more = 0;
            while (raw->Read(at + more, chunk.data(), chunk.size(), &got, why) && got > 0) more += got;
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

} // namespace

int RunPack(const Options &opt) {
    const std::string dir = opt.args[0];
    const std::string manifest_path = InFolder(dir, repack::kManifestName);
    std::string text, why;
    if (!ReadText(manifest_path, &text, &why)) return Fail(kCannotOpen, "cannot read '%s': %s", manifest_path.c_str(), why.c_str());
    repack::Manifest m;
    if (!repack::ParseManifest(text, &m, &why)) return Fail(kUsage, "%s:%s", manifest_path.c_str(), why.c_str());

    const std::string side_path = InFolder(dir, repack::kSideName);
    std::unique_ptr<repack::RawSource> side = repack::RawFile(side_path.c_str(), &why);
    if (side == nullptr) return Fail(kCannotOpen, "cannot read '%s': %s", side_path.c_str(), why.c_str());
    if (side->Size() != m.sidesize)
        return Fail(kCannotOpen, "'%s' holds %" PRIu64 " bytes, but the manifest's side.size is %" PRIu64,
                    side_path.c_str(), side->Size(), m.sidesize);

    // Every item file, before anything is written: there, readable, and
    // changed or not. The files are measured and hashed on a few threads at
    // once; the first failure in record order is told.
    const size_t count = m.records.size();
    std::vector<repack::ItemSource> items(count);
    std::vector<std::string> reasons(count);
    std::vector<char> failed(count, 0), same(count, 0);
    std::atomic<size_t> next{0};
    auto measure = [&]() {
        for (size_t i; (i = next.fetch_add(1)) < count;) {
            const repack::RecordEntry &e = m.records[i];
            items[i].kind = repack::ItemSource::kFile;
            items[i].path = InFolder(dir, e.file);
            bool equal = false;
            failed[i] = !Measure(items[i].path, e.size, &items[i].size, &equal, e.hash, &reasons[i]);
            same[i] = equal;
        }
    };
    const size_t workers = std::min<size_t>(count, std::max(1u, std::min(8u, std::thread::hardware_concurrency())));
    std::vector<std::thread> pool;
    for (size_t k = 1; k < workers; ++k) pool.emplace_back(measure);
    measure();
    for (std::thread &t : pool) t.join();
    size_t changed = 0;
    for (size_t i = 0; i < count; ++i) {
        const repack::RecordEntry &e = m.records[i];
        repack::ItemSource &src = items[i];
        if (failed[i])
            return Fail(kCannotOpen, "cannot read '%s' (record %" PRIu64 ", %s): %s", src.path.c_str(), uint64_t{i},
                        RecordTagsText(e.record).c_str(), reasons[i].c_str());
        if (src.size > UINT32_MAX)
            return Fail(kFailure, "'%s' (record %" PRIu64 ", %s) holds %" PRIu64 " bytes, more than the 4294967295 an item can hold",
                        src.path.c_str(), uint64_t{i}, RecordTagsText(e.record).c_str(), src.size);
        src.changed = !same[i];
        if (src.changed) ++changed;
    }

    const bool enciphered = opt.enciphered ? true : opt.plain ? false : m.enciphered;
    uint32_t flags = enciphered ? VARNELO_WRITE_ENCIPHERED : VARNELO_WRITE_PLAIN;
    if (opt.force) flags |= VARNELO_WRITE_REPLACE;
    VarneloWriter *writer = nullptr;
    int32_t status = varnelo_writer_create(opt.output, flags, &writer);
    if (status == VARNELO_ARCHIVE_E_EXISTS)
        return Fail(kCannotWrite, "'%s' exists; nothing was written: --force replaces it", opt.output);
    if (status != VARNELO_ARCHIVE_OK)
        return Fail(kCannotWrite, "cannot write '%s': %s", opt.output, varnelo_archive_strerror(status));
    // An interrupt removes the writer's temporary file, as it does the tool's own.
    varnelo_writer_watch_temp(writer, [](void *, const char *temp) { os::WatchTempFile(temp); }, nullptr);
    repack::GapSource gaps;
    gaps.raw = side.get();
    if (!repack::Pack(m, items, gaps, nullptr, enciphered, writer, &status, &why)) {
        varnelo_writer_free(writer);
        return Fail(WriterExit(status), "cannot make '%s': %s", opt.output, why.c_str());
    }
    VarneloWriteResult result{};
    varnelo_writer_result(writer, &result);
    varnelo_writer_free(writer);
    std::printf("%s: %s container, %" PRIu32 " items, %" PRIu64 " bytes; %" PRIu64 " changed\n", opt.output,
                enciphered ? "enciphered" : "plain", result.itemcount, result.filesize, uint64_t{changed});
    return FinishStdout(kOk);
}

} // namespace varnelo::tool
