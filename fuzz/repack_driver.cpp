// The repack harness's checks (repack_driver.h).
//
// Where it writes the format's sizes and field offsets, it does so on purpose,
// as an independent check of the repack logic, not taking the library's.
#include "repack_driver.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "driver.h"
#include "repack/repack.h"
#include "support/rc6_encrypt.h"

namespace varnelo::fuzzing {
namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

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

#ifndef _WIN32
// The folder that the folder checks write into: one per process, on a file
// system in memory where there is one, emptied before each input and
// removed when the process exits.
fs::path g_scratch;

const fs::path &Scratch() {
    static const bool made = [] {
        const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string name = (base / "varnelo-fuzz-folder-XXXXXX").string();
        if (::mkdtemp(name.data()) == nullptr) return false;
        g_scratch = name;
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(g_scratch, ec);
        });
        return true;
    }();
    (void)made;
    return g_scratch;
}

// What an item file is made as in the folder.
enum class Kind { kFile, kOwnLink, kFifo, kDeviceLink, kForeignLink, kForeignHardLink, kCount };

int32_t ReadRaw(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    std::string why;
    return static_cast<repack::RawSource *>(context)->Read(position, buffer, length, count, &why) ? 0 : 1;
}

// Writes the parts (manifest text, side file, item files) into a folder on
// disk, each item file made a file, a link of the caller's own out of the
// folder, a FIFO, a link to a device, or (as root) a link or a hard link of
// another user, as the input's bytes say; then opens every name beneath the
// folder as pack does (openat2 or the walk, as they say too). Each must be
// refused exactly when pack must refuse it, with the reason that fits, and
// when none is, the container packed from what was opened is the original.
// Returns "" when all held.
std::string DriveFolder(const Bytes &file, const repack::Manifest &m, const std::string &text,
                        const std::vector<Bytes> &datas, const Bytes &side, const uint8_t *data, size_t size) {
    const size_t n = m.records.size();
    if (n > 64 || Scratch().empty()) return "";
    std::error_code ec;
    const fs::path dir = Scratch() / "in", outside = Scratch() / "out";
    fs::remove_all(dir, ec);
    fs::remove_all(outside, ec);
    fs::create_directories(dir, ec);
    fs::create_directories(outside, ec);
    auto write = [](const fs::path &path, const void *bytes, size_t length) {
        std::FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) return false;
        const bool ok = length == 0 || std::fwrite(bytes, 1, length, f) == length;
        return std::fclose(f) == 0 && ok;
    };
    if (!write(dir / repack::kManifestName, text.data(), text.size()) ||
        !write(dir / repack::kSideName, side.data(), side.size()))
        return "the folder cannot be written";
    const bool root = ::geteuid() == 0;
    std::vector<Kind> kinds(n, Kind::kFile);
    bool refused = false;
    for (size_t i = 0; i < n; ++i) {
        Kind kind = static_cast<Kind>(data[(i * 7 + 3) % size] % (2 * static_cast<int>(Kind::kCount)));
        if (kind >= Kind::kCount) kind = Kind::kFile; // half of them plain files
        if (!root && (kind == Kind::kForeignLink || kind == Kind::kForeignHardLink)) kind = Kind::kFile;
        const fs::path item = dir / m.records[i].file, there = outside / std::to_string(i);
        bool made = true;
        switch (kind) {
        case Kind::kFile:
            made = write(item, datas[i].data(), datas[i].size());
            break;
        case Kind::kOwnLink:
        case Kind::kForeignLink:
            made = write(there, datas[i].data(), datas[i].size()) && ::symlink(there.c_str(), item.c_str()) == 0 &&
                   (kind == Kind::kOwnLink || ::lchown(item.c_str(), 65534, 65534) == 0);
            break;
        case Kind::kFifo:
            made = ::mkfifo(item.c_str(), 0600) == 0;
            break;
        case Kind::kDeviceLink:
            made = ::symlink("/dev/null", item.c_str()) == 0;
            break;
        case Kind::kForeignHardLink:
            made = write(there, datas[i].data(), datas[i].size()) && ::chown(there.c_str(), 65534, 65534) == 0 &&
                   ::link(there.c_str(), item.c_str()) == 0;
            break;
        case Kind::kCount:
            break;
        }
        if (!made) return "item file " + std::to_string(i) + " cannot be made";
        kinds[i] = kind;
        refused = refused || (kind != Kind::kFile && kind != Kind::kOwnLink);
    }

    const int walk_before = varnelo_folder_walk_only(data[size / 3] & 1);
    struct Restore {
        int before;
        ~Restore() { varnelo_folder_walk_only(before); }
    } restore{walk_before};
    VarneloFolder *folder = nullptr;
    if (varnelo_folder_open(dir.c_str(), &folder, nullptr) != VARNELO_ARCHIVE_OK) return "the folder does not open";
    struct Closer {
        VarneloFolder *f;
        ~Closer() { varnelo_folder_close(f); }
    } closer{folder};
    VarneloBeneathDetail detail;
    int32_t status = 0;
    std::shared_ptr<repack::RawSource> manifest_file = repack::FolderFile(folder, repack::kManifestName, 0, &detail, &status);
    std::unique_ptr<repack::RawSource> side_file = repack::FolderFile(folder, repack::kSideName, 0, &detail, &status);
    if (manifest_file == nullptr || side_file == nullptr) return "the manifest or the side file does not open";
    repack::Manifest back;
    std::string why;
    bool unreadable = false;
    if (!repack::ReadManifest(manifest_file, &back, &why, &unreadable)) return "the manifest in the folder: " + why;
    std::vector<std::unique_ptr<repack::RawSource>> opened(n);
    std::vector<repack::ItemSource> items(n);
    for (size_t i = 0; i < n; ++i) {
        opened[i] = repack::FolderFile(folder, back.records[i].file, 0, &detail, &status);
        static constexpr uint32_t kWant[] = {VARNELO_BENEATH_OK,   VARNELO_BENEATH_OK,   VARNELO_BENEATH_FIFO,
                                             VARNELO_BENEATH_DEVICE, VARNELO_BENEATH_LINK, VARNELO_BENEATH_HARD_LINK};
        const uint32_t want = kWant[static_cast<int>(kinds[i])];
        if (detail.reason != want)
            return "item file " + std::to_string(i) + " (kind " + std::to_string(static_cast<int>(kinds[i])) +
                   ") gives the verdict " + std::to_string(detail.reason) + ", not " + std::to_string(want) + ": " +
                   repack::BeneathReason(detail, back.records[i].file);
        if ((want == VARNELO_BENEATH_OK) != (opened[i] != nullptr)) return "item file " + std::to_string(i) + ": open and verdict disagree";
        // With every link followed, a link of another user and a hard link are read.
        if (want == VARNELO_BENEATH_LINK || want == VARNELO_BENEATH_HARD_LINK) {
            opened[i] = repack::FolderFile(folder, back.records[i].file, VARNELO_BENEATH_FOLLOW_LINKS, &detail, &status);
            if (opened[i] == nullptr) return "item file " + std::to_string(i) + " is refused with --follow-links";
        }
        if (opened[i] != nullptr) {
            if (opened[i]->Size() != datas[i].size()) return "item file " + std::to_string(i) + " opened at another size";
            items[i].kind = repack::ItemSource::kCallback;
            items[i].size = datas[i].size();
            items[i].read = &ReadRaw;
            items[i].context = opened[i].get();
        }
    }
    if (refused) return ""; // pack stops at the first refusal
    Bytes packed;
    if (!PackToMemory(back, items, *side_file, false, nullptr, &packed, &why)) return "pack from the folder: " + why;
    if (packed != file) return "packed from the folder, the container differs";
    return "";
}
#endif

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

// One edit of `a` (the container `file`) through varnelo_writer_edit into
// memory. Returns the library's status, the new container in `*out` and
// what the edit did in `*result`; the writer's message in `*why`.
int32_t EditToMemory(const VarneloArchive *a, bool enciphered, const VarneloEdit &edit, Bytes *out,
                     VarneloEditResult *result, std::string *why) {
    VarneloWriter *w = nullptr;
    if (varnelo_writer_create_sink(&Collect, out, enciphered ? VARNELO_WRITE_ENCIPHERED : 0, &w) != VARNELO_ARCHIVE_OK) {
        *why = "no writer";
        return VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    int32_t status = varnelo_writer_edit(w, a, &edit, result);
    if (status == VARNELO_ARCHIVE_OK) status = varnelo_writer_finish(w);
    *why = varnelo_writer_message(w);
    varnelo_writer_free(w);
    return status;
}

// Add, remove and rename of `a` (the container `file`, whose records read
// `datas`), with tags and data from the input: each either is refused for a
// reason the library names (a record it would read otherwise, the format's
// 4 GiB) or gives a container where every other record keeps its bytes and
// reads as before. Rename and remove change no byte outside the header's
// item count and the table's changed records; a rename back gives the
// original. Returns "" when all held.
std::string DriveEdits(const Bytes &file, const VarneloArchive *a, const std::vector<Bytes> &datas,
                       const uint8_t *data, size_t size) {
    VarneloArchiveInfo info;
    varnelo_archive_info(a, &info);
    const uint32_t n = info.itemcount;
    const bool enc = info.enciphered != 0;
    const uint64_t T = info.itemoffset;
    auto refused = [](int32_t status, const std::string &why) {
        return status == VARNELO_ARCHIVE_E_LIMIT &&
               (why.find("record ") != std::string::npos || why.find("4 GiB") != std::string::npos ||
                why.find("the item table starts inside the header") != std::string::npos ||
                why.find("cannot hold") != std::string::npos);
    };
    auto record_bytes = [](const VarneloArchive *x, uint32_t i) {
        Bytes b(1024);
        varnelo_archive_record_bytes(x, i, b.data());
        return b;
    };
    auto offset_of = [](const Bytes &record) {
        return uint32_t{record[44]} | uint32_t{record[45]} << 8 | uint32_t{record[46]} << 16 | uint32_t{record[47]} << 24;
    };
    // The tags and data of the edits, from the input's bytes.
    uint8_t main[8] = {}, sub[16] = {};
    for (size_t i = 0; i < sizeof main + sizeof sub && i < size; ++i)
        (i < 8 ? main[i] : sub[i - 8]) = data[(size - 1 - i) % size] % 3 == 0 ? 0 : data[(i * 7) % size];
    const Bytes fresh(data, data + std::min<size_t>(size, 1 + data[size / 3] * 5u));

    // Add.
    {
        VarneloEdit edit = VARNELO_EDIT_INIT;
        edit.kind = VARNELO_EDIT_ADD;
        std::memcpy(edit.maintype, main, 8);
        std::memcpy(edit.subtype, sub, 16);
        edit.data.source = VARNELO_SOURCE_MEMORY;
        edit.data.data = fresh.data();
        edit.data.size = fresh.size();
        Bytes out;
        VarneloEditResult result = VARNELO_EDIT_RESULT_INIT;
        std::string why;
        const int32_t status = EditToMemory(a, enc, edit, &out, &result, &why);
        if (status != VARNELO_ARCHIVE_OK && !refused(status, why) &&
            !(status == VARNELO_ARCHIVE_E_STOPPED && why.find("sink") != std::string::npos))
            return "add: " + why;
        if (status == VARNELO_ARCHIVE_OK) {
            VarneloArchive *c = nullptr;
            if (varnelo_archive_open_memory(out.data(), out.size(), &c, nullptr) != VARNELO_ARCHIVE_OK)
                return "add: the container does not open";
            std::string failure;
            VarneloArchiveInfo now;
            varnelo_archive_info(c, &now);
            if (now.itemcount != n + 1 || now.filesize != result.filesize) failure = "add: the count or size is not told";
            for (uint32_t j = 0; j < n && failure.empty(); ++j) {
                Bytes was = record_bytes(a, j), is = record_bytes(c, j);
                const uint32_t o = offset_of(was), shifted = o >= T + uint64_t{n} * 1024 && result.moved > 0
                                                                 ? static_cast<uint32_t>(o + result.moved)
                                                                 : o;
                if (offset_of(is) != shifted) failure = "add: record " + std::to_string(j) + " has another offset";
                std::memcpy(was.data() + 44, is.data() + 44, 4);
                if (was != is) failure = "add: record " + std::to_string(j) + "'s bytes changed";
                else if (Held(c, j) != datas[j]) failure = "add: record " + std::to_string(j) + " reads otherwise";
            }
            if (failure.empty() && Held(c, n) != fresh) failure = "add: the new record does not read its data";
            VarneloRecord r;
            varnelo_archive_record(c, n, &r);
            if (failure.empty() && (r.offset != result.offset || r.found != result.found ||
                                    std::memcmp(r.maintype, main, 8) != 0 || std::memcmp(r.subtype, sub, 16) != 0))
                failure = "add: the new record is not as told";
            varnelo_archive_close(c);
            if (!failure.empty()) return failure;
        }
    }
    if (n == 0) return "";

    // Remove and rename of a record that the input picks.
    const uint32_t k = data[0] % n;
    const uint64_t countlo = enc ? 48 : 56, counthi = enc ? 64 : 60;
    for (const uint32_t kind : {VARNELO_EDIT_REMOVE, VARNELO_EDIT_RENAME}) {
        const std::string what = kind == VARNELO_EDIT_REMOVE ? "remove" : "rename";
        VarneloEdit edit = VARNELO_EDIT_INIT;
        edit.kind = kind;
        edit.index = k;
        std::memcpy(edit.maintype, main, 8);
        std::memcpy(edit.subtype, sub, 16);
        Bytes out;
        VarneloEditResult result = VARNELO_EDIT_RESULT_INIT;
        std::string why;
        const int32_t status = EditToMemory(a, enc, edit, &out, &result, &why);
        if (status != VARNELO_ARCHIVE_OK) {
            if (refused(status, why)) continue;
            return what + ": " + why;
        }
        if (out.size() != file.size()) return what + ": the file's length changed";
        // Bytes that may change: the header's count, the table from record k
        // on (remove) or record k's tags (rename).
        const uint64_t slot = T + uint64_t{k} * 1024;
        const uint64_t lo = kind == VARNELO_EDIT_REMOVE ? slot : enc ? slot : slot + 8;
        const uint64_t hi = kind == VARNELO_EDIT_REMOVE ? T + uint64_t{n} * 1024 : enc ? slot + 32 : slot + 32;
        for (uint64_t x = 0; x < file.size(); ++x) {
            const bool may = (x >= lo && x < hi) || (kind == VARNELO_EDIT_REMOVE && x >= countlo && x < counthi);
            if (!may && out[x] != file[x]) return what + ": byte " + std::to_string(x) + " changed";
        }
        VarneloArchive *c = nullptr;
        if (varnelo_archive_open_memory(out.data(), out.size(), &c, nullptr) != VARNELO_ARCHIVE_OK)
            return what + ": the container does not open";
        std::string failure;
        VarneloArchiveInfo now;
        varnelo_archive_info(c, &now);
        const uint32_t count = kind == VARNELO_EDIT_REMOVE ? n - 1 : n;
        if (now.itemcount != count) failure = what + ": the count is wrong";
        for (uint32_t j = 0; j < count && failure.empty(); ++j) {
            const uint32_t old = kind == VARNELO_EDIT_REMOVE && j >= k ? j + 1 : j;
            Bytes was = record_bytes(a, old);
            if (kind == VARNELO_EDIT_RENAME && j == k) {
                std::memcpy(was.data() + 8, main, 8);
                std::memcpy(was.data() + 16, sub, 16);
            }
            if (record_bytes(c, j) != was) failure = what + ": record " + std::to_string(j) + "'s bytes differ";
            else if (Held(c, j) != datas[old]) failure = what + ": record " + std::to_string(j) + " reads otherwise";
        }
        if (failure.empty() && kind == VARNELO_EDIT_RENAME) {
            // Back to the old tags: the original bytes.
            VarneloRecord r;
            varnelo_archive_record(a, k, &r);
            VarneloEdit back = VARNELO_EDIT_INIT;
            back.kind = VARNELO_EDIT_RENAME;
            back.index = k;
            std::memcpy(back.maintype, r.maintype, 8);
            std::memcpy(back.subtype, r.subtype, 16);
            Bytes again;
            VarneloEditResult ignored = VARNELO_EDIT_RESULT_INIT;
            if (EditToMemory(c, enc, back, &again, &ignored, &why) != VARNELO_ARCHIVE_OK || again != file)
                failure = "rename back: the original does not come back";
        }
        varnelo_archive_close(c);
        if (!failure.empty()) return failure;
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

#ifndef _WIN32
    // From a folder on disk with links, FIFOs and devices in it, as pack reads one.
    if (const std::string folder = DriveFolder(file, m, text, datas, side, data, size); !folder.empty())
        return fail("folder: " + folder);
#endif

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
    if (const std::string edits = DriveEdits(file, a, datas, data, size); !edits.empty()) return fail(edits);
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
            why.find("cannot change: record") != std::string::npos ||
            why.find("the sink stopped") != std::string::npos)
            return out;
        return fail("pack with record " + std::to_string(k) + " changed: " + why);
    }
    VarneloArchive *c = nullptr;
    if (varnelo_archive_open_memory(changed.data(), changed.size(), &c, nullptr) != VARNELO_ARCHIVE_OK)
        return fail("the changed container does not open");
    // A change that would rewrite what another record reads (the table's
    // or the header's bytes under it) is refused, so every other record is
    // held to its bytes.
    std::vector<bool> held(n, true);
    held[k] = false;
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
