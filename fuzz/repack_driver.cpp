// The repack harness's checks (repack_driver.h).
#include "repack_driver.h"

#include <cstring>

#include "driver.h"
#include "repack/repack.h"
#include "support/rc6_encrypt.h"

namespace varnelo::fuzzing {
namespace {

using Bytes = std::vector<uint8_t>;

int32_t Collect(void *context, uint64_t, const void *data, size_t length) {
    Bytes *out = static_cast<Bytes *>(context);
    if (out->size() + length > (size_t{1} << 28)) return 1; // no input makes more than this
    if (data == nullptr) out->resize(out->size() + length, 0);
    else out->insert(out->end(), static_cast<const uint8_t *>(data), static_cast<const uint8_t *>(data) + length);
    return 0;
}

// Packs `m` with `items` into memory. Returns false with the reason.
bool PackToMemory(const repack::Manifest &m, const std::vector<repack::ItemSource> &items, repack::RawSource &gaps,
                  bool from_container, const VarneloArchive *archive, Bytes *out, std::string *why) {
    VarneloWriter *w = nullptr;
    if (varnelo_writer_create_sink(&Collect, out, m.enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w) != VARNELO_ARCHIVE_OK) {
        *why = "no writer";
        return false;
    }
    int32_t status = 0;
    const bool ok = repack::Pack(m, items, repack::GapSource{&gaps, from_container}, archive, m.enciphered, w, &status, why);
    varnelo_writer_free(w);
    return ok;
}

// Record `i`'s held bytes.
Bytes Held(const VarneloArchive *a, uint32_t i) {
    VarneloRecord r;
    if (varnelo_archive_record(a, i, &r) != VARNELO_ARCHIVE_OK) return {};
    Bytes b(static_cast<size_t>(r.held));
    size_t n = 0;
    if (varnelo_archive_read(a, i, 0, b.data(), b.size(), &n) != VARNELO_ARCHIVE_OK) b.clear();
    b.resize(n);
    return b;
}

// Where `now` reads otherwise than `was` through the reader: the refusal,
// the record that each record's tags find, and for every record that its
// tags reach and `held(i)` holds to its old bytes, its size, read counts and
// bytes. Returns "" when they agree.
std::string ReadsDiffer(const ReaderView &was, const ReaderView &now, const std::vector<bool> &held) {
    if (was.opened != now.opened)
        return was.opened ? "the reader refuses it, but opened the original" : "the reader opens it, but refused the original";
    if (was.items.size() != now.items.size()) return "the reader's views hold other records";
    for (size_t i = 0; i < was.items.size(); ++i) {
        const ReaderItem &a = was.items[i], &b = now.items[i];
        const std::string which = "through the reader, record " + std::to_string(i) + "'s tags ";
        if (a.found != b.found)
            return which + "find record " + std::to_string(b.found) + ", not " + std::to_string(a.found);
        if (a.found != static_cast<int64_t>(i) || !held[i]) continue;
        if (a.size != b.size) return which + "give size " + std::to_string(b.size) + ", not " + std::to_string(a.size);
        if (a.counts != b.counts) return which + "read in other counts";
        if (a.bytes != b.bytes) return which + "read other bytes";
    }
    return "";
}

} // namespace

Bytes RepackContainer(const uint8_t *data, size_t size) {
    if (size == 0) return {};
    const Bytes plain(data + 1, data + size);
    Bytes file = plain;
    if ((data[0] & 1) == 0 || plain.size() < 80) return file;
    auto le32 = [&](uint64_t at) {
        return uint32_t{plain[at]} | uint32_t{plain[at + 1]} << 8 | uint32_t{plain[at + 2]} << 16 |
               uint32_t{plain[at + 3]} << 24;
    };
    auto run = [&](int region, uint64_t start, uint64_t blocks) {
        const testing::Rc6Encryptor key(testing::FormatKey(region), testing::kFormatKeyBytes);
        for (uint64_t k = 0; k < blocks && start + 16 * k + 16 <= plain.size(); ++k)
            key.encrypt_block(plain.data() + start + 16 * k, file.data() + start + 16 * k);
    };
    const uint64_t count = le32(56), offset = le32(60);
    for (uint64_t i = 0; i < count && offset + 1024 * (i + 1) <= plain.size(); ++i)
        run(2, le32(offset + 1024 * i + 44), (uint64_t{le32(offset + 1024 * i + 36)} + 15) / 16);
    run(1, offset, count * 64);
    run(0, 0, 5);
    return file;
}

RepackOutcome DriveRepack(const uint8_t *data, size_t size) {
    RepackOutcome out;
    const Bytes file = RepackContainer(data, size);
    VarneloArchive *a = nullptr;
    if (varnelo_archive_open_memory(file.data(), file.size(), &a, nullptr) != VARNELO_ARCHIVE_OK) return out;
    out.accepted = true;
    auto fail = [&](const std::string &what) {
        if (out.failure.empty()) out.failure = what;
        return out;
    };
    struct Closer {
        VarneloArchive *&a;
        ~Closer() { varnelo_archive_close(a); }
    } closer{a};

    // Unpacked in memory: item bytes, side file, manifest through its text.
    auto raw = repack::RawMemory(file.data(), file.size());
    repack::Manifest m;
    std::string why;
    if (!repack::Describe(a, *raw, &m, &why)) return fail("describe: " + why);
    const size_t n = m.records.size();
    uint64_t total = 0;
    for (const repack::RecordEntry &e : m.records) total += e.size;
    if (total > (size_t{1} << 28)) return out; // more than the harness keeps in memory
    std::vector<Bytes> datas(n);
    for (uint32_t i = 0; i < n; ++i) {
        if (!repack::StreamRecord(a, i, m.records[i].size,
                                  [&](const uint8_t *d, size_t k) {
                                      datas[i].insert(datas[i].end(), d, d + k);
                                      return true;
                                  },
                                  &m.records[i].hash, &why))
            return fail("stream record " + std::to_string(i) + ": " + why);
    }
    Bytes side;
    if (!repack::StreamSide(*raw, m, [&](const uint8_t *d, size_t k) {
            side.insert(side.end(), d, d + k);
            return true;
        }, &why))
        return fail("side: " + why);
    // The manifest comes back from its text, and from a file read in
    // pieces (as pack reads it, with the records' bytes read again from
    // it): the parts are packed from the latter.
    repack::Manifest parsed, back;
    const std::string text = repack::ManifestText(m);
    if (!repack::ParseManifest(text, &parsed, &why)) return fail("manifest: " + why);
    if (repack::ManifestText(parsed) != text) return fail("the manifest's text does not come back");
    bool unreadable = false;
    if (!repack::ReadManifest(repack::RawMemory(text.data(), text.size()), &back, &why, &unreadable))
        return fail("manifest from a file: " + why);
    if (repack::ManifestText(back) != text) return fail("the manifest's text does not come back from a file");

    // Packed from the parts alone: the same bytes.
    std::vector<repack::ItemSource> items(n);
    for (size_t i = 0; i < n; ++i) {
        items[i].kind = repack::ItemSource::kMemory;
        items[i].data = datas[i].data();
        items[i].size = datas[i].size();
    }
    auto sideraw = repack::RawMemory(side.data(), side.size());
    Bytes packed;
    if (!PackToMemory(back, items, *sideraw, false, nullptr, &packed, &why)) return fail("pack: " + why);
    if (packed != file) return fail("packed unchanged, the container differs");

    // Packed from the container's stored bytes alone, as replace packs once
    // the archive is closed: the same bytes.
    repack::Manifest stored = m;
    stored.bytes = repack::StoredRecordBytes(raw.get(), m);
    if (stored.bytes == nullptr) return fail("stored records: out of memory");
    std::vector<repack::ItemSource> from_stored(n);
    for (size_t i = 0; i < n; ++i) {
        from_stored[i].kind = repack::ItemSource::kStored;
        from_stored[i].size = m.records[i].size;
    }
    Bytes restored;
    if (!PackToMemory(stored, from_stored, *raw, true, nullptr, &restored, &why)) return fail("pack from stored bytes: " + why);
    if (restored != file) return fail("packed from the stored bytes, the container differs");

    // Through the reader's own operations, from memory: the same.
    std::vector<RecordTags> tags(n);
    for (size_t i = 0; i < n; ++i) {
        std::memcpy(tags[i].maintype, m.records[i].maintype, 8);
        std::memcpy(tags[i].subtype, m.records[i].subtype, 16);
    }
    const ReaderView before = ReadThroughReader(file, tags, "memory:repack-original.img");
    const std::string differs =
        ReadsDiffer(before, ReadThroughReader(packed, tags, "memory:repack-packed.img"), std::vector<bool>(n, true));
    if (!differs.empty()) return fail("packed unchanged: " + differs);
    if (n == 0) return out;

    // One item replaced by bytes of the input: it reads them, every other
    // record reads as before.
    const uint32_t k = data[size - 1] % n;
    const Bytes fresh(data, data + std::min<size_t>(size, 1 + data[size / 2] * 13u));
    items[k].data = fresh.data();
    items[k].size = fresh.size();
    items[k].changed = true;
    Bytes changed;
    if (!PackToMemory(back, items, *sideraw, false, nullptr, &changed, &why)) {
        // A record moved past the format's limit, no place that keeps a
        // record that spans the whole file as it reads, or a file larger
        // than the harness keeps in memory.
        if (why.find("4 GiB") != std::string::npos || why.find("no place is left") != std::string::npos ||
            why.find("lie under the header") != std::string::npos ||
            why.find("the sink stopped") != std::string::npos)
            return out;
        return fail("pack with record " + std::to_string(k) + " changed: " + why);
    }
    VarneloArchive *c = nullptr;
    if (varnelo_archive_open_memory(changed.data(), changed.size(), &c, nullptr) != VARNELO_ARCHIVE_OK)
        return fail("the changed container does not open");
    // A record that reads bytes of the header or the table sees the fields
    // that the change rewrites there, so it is not held to its old bytes.
    VarneloArchiveInfo info;
    varnelo_archive_info(a, &info);
    const uint64_t table_end = info.itemoffset + uint64_t{info.itemcount} * 1024;
    std::vector<bool> held(n, false);
    for (uint32_t i = 0; i < n; ++i) {
        VarneloRecord r;
        varnelo_archive_record(a, i, &r);
        const uint64_t end = r.offset + (m.enciphered ? (r.held + 15) / 16 * 16 : r.held);
        held[i] = i != k && !(r.held > 0 && (r.offset < 80 || (r.offset < table_end && end > info.itemoffset)));
    }
    for (uint32_t i = 0; i < n && out.failure.empty(); ++i) {
        if (i != k && !held[i]) continue;
        const Bytes now = Held(c, i);
        if (i == k ? now != fresh : now != datas[i])
            fail("record " + std::to_string(i) + " reads other bytes after record " + std::to_string(k) + " changed");
    }
    // Through the reader: every other record as before, the changed one (when
    // its tags reach it) its new bytes whole.
    const ReaderView after = ReadThroughReader(changed, tags, "memory:repack-changed.img");
    const std::string moved = ReadsDiffer(before, after, held);
    if (!moved.empty()) fail("with record " + std::to_string(k) + " changed: " + moved);
    if (after.opened && after.items[k].found == static_cast<int64_t>(k) &&
        (after.items[k].size != fresh.size() || after.items[k].bytes != fresh))
        fail("through the reader, record " + std::to_string(k) + " does not read its new bytes");
    varnelo_archive_close(c);
    return out;
}

} // namespace varnelo::fuzzing
