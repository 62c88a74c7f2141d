// Describing a container as regions and gaps, streaming its parts, and
// laying it out again for the writer (repack.h).
#include "repack/repack.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "cipher/blocks.h"
#include "cipher/context.h"
#include "platform/writer_file.h"

#define XXH_INLINE_ALL
#include <xxhash.h>

namespace varnelo::repack {
namespace {


constexpr size_t kChunk = size_t{4} << 20;

uint64_t RoundUp(uint64_t v, uint64_t grain) { return (v + grain - 1) / grain * grain; }

std::string Number(uint64_t v) { return std::to_string(v); }

} // namespace

// ---- XXH64 ----

// libxxhash's state lives in the object's own bytes, so that the header
// needs no xxhash.h and nothing here allocates.
namespace {
static_assert(sizeof(XXH64_state_t) <= sizeof(Hash64) && alignof(XXH64_state_t) <= 8);
XXH64_state_t *State(unsigned char *bytes) { return reinterpret_cast<XXH64_state_t *>(bytes); }
const XXH64_state_t *State(const unsigned char *bytes) { return reinterpret_cast<const XXH64_state_t *>(bytes); }
} // namespace

Hash64::Hash64() { XXH64_reset(State(state_), 0); }

void Hash64::Update(const uint8_t *data, size_t length) {
    if (length > 0) XXH64_update(State(state_), data, length);
}

uint64_t Hash64::Digest() const { return XXH64_digest(State(state_)); }

// ---- Stored bytes ----

namespace {

class FileSource : public RawSource {
  public:
    FileSource(platform::WriterFile file, uint64_t size) : file_(file), size_(size) {}
    uint64_t Size() const override { return size_; }
    ~FileSource() override { platform::CloseSourceFile(file_); }
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *why) override {
        int32_t syserror = 0;
        if (platform::ReadSourceFile(file_, position, buffer, length, got, &syserror)) return true;
        char text[256];
        platform::SystemMessage(syserror, text, sizeof text);
        *why = text;
        return false;
    }

  private:
    platform::WriterFile file_;
    uint64_t size_;
};

class MemorySource : public RawSource {
  public:
    MemorySource(const void *data, size_t size) : data_(static_cast<const uint8_t *>(data)), size_(size) {}
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *) override {
        *got = position >= size_ ? 0 : static_cast<size_t>(std::min<uint64_t>(length, size_ - position));
        if (*got > 0) std::memcpy(buffer, data_ + position, *got);
        return true;
    }

  private:
    const uint8_t *data_;
    size_t size_;
};

// The contexts of an enciphered container, given back at the end.
struct Contexts {
    cipher::CipherContext keys[cipher::kContextCount] = {};
    bool set = false;
    bool SetUp() { return set || (set = cipher::SetUpContexts(keys)); }
    ~Contexts() {
        if (set) cipher::ReleaseContexts(keys);
    }
};

// Reads exactly `length` bytes at `position`. Returns true; false with the
// reason told.
bool ReadExactly(RawSource &raw, uint64_t position, uint8_t *out, size_t length, std::string *why) {
    size_t got = 0;
    if (!raw.Read(position, out, length, &got, why)) return false;
    if (got != length) {
        *why = "the file ends at byte " + Number(position + got) + ", before the " + Number(length) +
               " bytes at " + Number(position);
        return false;
    }
    return true;
}

} // namespace

std::unique_ptr<RawSource> RawFile(const char *path, std::string *why) {
    platform::WriterFile file;
    uint64_t size = 0;
    bool not_regular = false;
    int32_t syserror = 0;
    if (!platform::OpenSourceFile(path, &file, &size, &not_regular, &syserror)) {
        if (not_regular) {
            *why = "it is not a regular file";
        } else {
            char text[256];
            platform::SystemMessage(syserror, text, sizeof text);
            *why = text;
        }
        return nullptr;
    }
    return std::make_unique<FileSource>(file, size);
}

std::unique_ptr<RawSource> RawMemory(const void *data, size_t size) {
    return std::make_unique<MemorySource>(data, size);
}

namespace {

class BeneathSource : public RawSource {
  public:
    BeneathSource(VarneloFolderFile *file, uint64_t size) : file_(file), size_(size) {}
    ~BeneathSource() override { varnelo_folder_file_close(file_); }
    uint64_t Size() const override { return size_; }
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *why) override {
        int32_t syserror = 0;
        if (varnelo_folder_read(file_, position, buffer, length, got, &syserror) == VARNELO_ARCHIVE_OK) return true;
        char text[256];
        platform::SystemMessage(syserror, text, sizeof text);
        *why = text;
        return false;
    }

  private:
    VarneloFolderFile *file_;
    uint64_t size_;
};

std::string Owner(const VarneloBeneathDetail &d) {
    std::string who = std::string(d.reason == VARNELO_BENEATH_LINK ? "another user" : "user") + " (uid " + Number(d.owner);
    if (d.ownername[0] != '\0') who += ", " + std::string(d.ownername);
    return who + ")";
}

} // namespace

std::unique_ptr<RawSource> FolderFile(VarneloFolder *folder, const std::string &name, uint32_t flags,
                                      VarneloBeneathDetail *detail, int32_t *status) {
    VarneloFolderFile *file = nullptr;
    uint64_t size = 0;
    *status = varnelo_folder_open_file(folder, name.c_str(), flags, &file, &size, detail);
    if (*status != VARNELO_ARCHIVE_OK) return nullptr;
    auto source = std::unique_ptr<RawSource>(new (std::nothrow) BeneathSource(file, size));
    if (source == nullptr) {
        varnelo_folder_file_close(file);
        *status = VARNELO_ARCHIVE_E_NO_MEMORY;
    }
    return source;
}

std::string BeneathReason(const VarneloBeneathDetail &d, const std::string &name) {
    const std::string quoted = "'" + name + "'";
    switch (d.reason) {
    case VARNELO_BENEATH_LEAVES:
        return quoted + " leads out of the folder";
    case VARNELO_BENEATH_DEVICE:
        return quoted + " is a device";
    case VARNELO_BENEATH_FIFO:
        return quoted + " is a FIFO";
    case VARNELO_BENEATH_NOT_FILE:
        return quoted + " is not a regular file";
    case VARNELO_BENEATH_LINK:
        if (d.owner == 0 && d.ownername[0] == '\0') // a system that tells no owner of a link
            return "'" + std::string(d.part) + "' is a link: it is not followed (--follow-links follows it)";
        return "'" + std::string(d.part) + "' is a symbolic link that " + Owner(d) +
               " owns: it is not followed (--follow-links follows it)";
    case VARNELO_BENEATH_HARD_LINK:
        return quoted + " has " + Number(d.links) + " hard links and " + Owner(d) +
               " owns it, not the folder's owner: it is not read (--follow-links reads it)";
    case VARNELO_BENEATH_DEVICE_NAME:
        return "'" + std::string(d.part) + "' is the name of a device";
    case VARNELO_BENEATH_SYSTEM: {
        char text[256];
        platform::SystemMessage(d.syserror, text, sizeof text);
        return text;
    }
    default:
        return "out of memory";
    }
}

// ---- Describing ----

bool Describe(const VarneloArchive *archive, RawSource &raw, Manifest *m, std::string *why) {
    VarneloArchiveInfo info;
    if (varnelo_archive_info(archive, &info) != VARNELO_ARCHIVE_OK) {
        *why = "the archive cannot be described";
        return false;
    }
    *m = Manifest{};
    m->enciphered = info.enciphered != 0;
    std::memcpy(m->header, info.header, sizeof m->header);
    m->filesize = info.filesize;
    m->records.resize(info.itemcount);
    m->bytes = ArchiveRecordBytes(archive);

    Contexts contexts;
    if (m->enciphered && !contexts.SetUp()) {
        *why = "out of memory";
        return false;
    }
    struct Span {
        uint64_t start, end;
    };
    std::vector<Span> spans;
    spans.push_back({0, VARNELO_HEADER_SIZE});
    if (info.itemcount > 0)
        spans.push_back({info.itemoffset, info.itemoffset + uint64_t{info.itemcount} * VARNELO_ITEM_RECORD_SIZE});
    for (uint32_t i = 0; i < info.itemcount; ++i) {
        RecordEntry &e = m->records[i];
        VarneloRecord rec;
        size_t length = 0;
        char name[128];
        uint8_t bytes[VARNELO_ITEM_RECORD_SIZE];
        if (varnelo_archive_record(archive, i, &rec) != VARNELO_ARCHIVE_OK ||
            varnelo_archive_record_bytes(archive, i, bytes) != VARNELO_ARCHIVE_OK ||
            varnelo_archive_file_name(archive, i, name, sizeof name, &length) != VARNELO_ARCHIVE_OK) {
            *why = "record " + Number(i) + " cannot be read";
            return false;
        }
        e.file.assign(name, length);
        TakeFields(bytes, &e);
        e.size = rec.held;
        if (rec.check == VARNELO_RECORD_CUT_SHORT) e.note = "cut short";
        if (rec.check == VARNELO_RECORD_OUTSIDE) e.note = "outside";
        const uint64_t foot = m->enciphered ? VARNELO_WHOLE_BLOCKS(rec.held) : rec.held;
        if (foot > 0) spans.push_back({rec.offset, rec.offset + foot});
        if (m->enciphered && rec.held % VARNELO_BLOCK_SIZE != 0) {
            uint8_t block[VARNELO_BLOCK_SIZE];
            const uint64_t at = rec.offset + rec.held / VARNELO_BLOCK_SIZE * VARNELO_BLOCK_SIZE;
            if (!ReadExactly(raw, at, block, VARNELO_BLOCK_SIZE, why) ||
                cipher::DecryptBlocks(contexts.keys[cipher::kItemDataContext], block, block, 1) != 0) {
                *why = "record " + Number(i) + ": its last block cannot be read: " + *why;
                return false;
            }
            e.taillength = static_cast<uint32_t>(VARNELO_BLOCK_SIZE - rec.held % VARNELO_BLOCK_SIZE);
            std::memcpy(e.tail, block + rec.held % VARNELO_BLOCK_SIZE, e.taillength);
        }
    }

    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    uint64_t covered = 0;
    for (const Span &s : spans) {
        if (s.start > covered) {
            m->gaps.push_back({covered, s.start - covered, m->sidesize});
            m->sidesize += s.start - covered;
        }
        covered = std::max(covered, s.end);
    }
    if (m->filesize > covered) {
        m->gaps.push_back({covered, m->filesize - covered, m->sidesize});
        m->sidesize += m->filesize - covered;
    }
    return true;
}

bool StreamRecord(const VarneloArchive *archive, uint32_t index, uint64_t size, const ByteSink &sink, uint64_t *hash,
                  std::string *why) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(size, kChunk)));
    Hash64 h;
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, kChunk));
        size_t got = 0;
        VarneloFailure failure = VARNELO_FAILURE_INIT;
        const int32_t status = varnelo_archive_read_ex(archive, index, at, chunk.data(), want, &got, &failure);
        if (status != VARNELO_ARCHIVE_OK || got != want) {
            *why = std::string("reading record ") + Number(index) + " at byte " + Number(at + got) + ": " +
                   (status != VARNELO_ARCHIVE_OK ? varnelo_archive_strerror(status) : "the file has shrunk");
            // The system's words, when it was the system that failed the read.
            if (status != VARNELO_ARCHIVE_OK && failure.syserror != 0) *why += std::string(": ") + failure.message;
            return false;
        }
        h.Update(chunk.data(), got);
        if (!sink(chunk.data(), got)) return false;
        at += got;
    }
    *hash = h.Digest();
    return true;
}

bool StreamSide(RawSource &raw, const Manifest &m, const ByteSink &sink, std::string *why) {
    std::vector<uint8_t> chunk(static_cast<size_t>(std::min<uint64_t>(m.sidesize, kChunk)));
    for (const Gap &g : m.gaps) {
        for (uint64_t done = 0; done < g.length;) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(g.length - done, kChunk));
            if (!ReadExactly(raw, g.offset + done, chunk.data(), n, why)) return false;
            if (!sink(chunk.data(), n)) return false;
            done += n;
        }
    }
    return true;
}

// ---- Checking a manifest's numbers ----

bool CheckNumbers(const Manifest &m, std::string *why) {
    const uint64_t F = m.filesize;
    const size_t n = m.records.size();
    const uint64_t tableoffset = LoadLe32(m.header + VARNELO_HEADER_ITEMOFFSET_AT);
    uint64_t end = VARNELO_HEADER_SIZE;
    if (n > 0) end = std::max(end, tableoffset + uint64_t{n} * VARNELO_ITEM_RECORD_SIZE);
    for (size_t i = 0; i < n; ++i) {
        const RecordEntry &e = m.records[i];
        uint64_t held = 0;
        if (e.offset < F) {
            uint64_t there = F - e.offset;
            if (m.enciphered) there = there / VARNELO_BLOCK_SIZE * VARNELO_BLOCK_SIZE;
            held = std::min<uint64_t>({e.storelen, e.filelen, there});
        }
        if (e.size != held) {
            *why = std::to_string(e.sizeline) + ": records[" + Number(i) + "].size: " + Number(e.size) +
                   ", but its storelen " + Number(e.storelen) + ", filelen " + Number(e.filelen) + " and offset " +
                   Number(e.offset) + " hold " + Number(held) + " bytes of a container of " + Number(F);
            return false;
        }
        const uint64_t foot = m.enciphered ? VARNELO_WHOLE_BLOCKS(held) : held;
        if (foot > 0) end = std::max(end, uint64_t{e.offset} + foot);
    }
    if (!m.gaps.empty()) end = std::max(end, m.gaps.back().offset + m.gaps.back().length);
    if (end != F) {
        *why = std::to_string(m.sizeline) + ": size: " + Number(F) +
               ", but the header, the item table, the records and the gaps end at byte " + Number(end);
        return false;
    }
    return true;
}

// ---- Packing ----

uint64_t ShiftGrain(const Manifest &m) {
    uint64_t grain = 65536;
    for (const RecordEntry &e : m.records) {
        const uint32_t offset = e.offset;
        if (offset == 0) continue;
        const uint64_t lowest = uint64_t{offset} & (~uint64_t{offset} + 1);
        grain = std::min(grain, lowest);
    }
    return std::max<uint64_t>(grain, VARNELO_BLOCK_SIZE);
}

namespace {

struct GapReader {
    RawSource *raw;
    uint64_t base;
};

int32_t ReadGap(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *g = static_cast<GapReader *>(context);
    std::string why;
    return g->raw->Read(g->base + position, buffer, length, count, &why) ? 0 : 1;
}

struct ArchiveReader {
    const VarneloArchive *archive;
    uint32_t index;
};

// What every kStored source reads through.
struct StoredContainer {
    RawSource *raw;
    const cipher::CipherContext *context; // the items' key, or null for a plain container
};

struct StoredReader {
    const StoredContainer *container;
    uint64_t offset; // the record's data in the container
};

// Delivers stored bytes from `position` of a record's data on: plain as
// they are; enciphered, whole blocks straight into `buffer` from a block's
// start, else the rest of one block.
int32_t ReadStored(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    const auto *r = static_cast<StoredReader *>(context);
    RawSource &raw = *r->container->raw;
    std::string why;
    uint8_t *out = static_cast<uint8_t *>(buffer);
    const uint64_t at = r->offset + position;
    if (r->container->context == nullptr) return raw.Read(at, out, length, count, &why) ? 0 : 1;
    const cipher::CipherContext &key = *r->container->context;
    const size_t skip = static_cast<size_t>(position % VARNELO_BLOCK_SIZE);
    if (skip != 0 || length < VARNELO_BLOCK_SIZE) {
        uint8_t block[VARNELO_BLOCK_SIZE];
        if (!ReadExactly(raw, at - skip, block, sizeof block, &why) || cipher::DecryptBlocks(key, block, block, 1) != 0)
            return 1;
        *count = std::min<size_t>(length, VARNELO_BLOCK_SIZE - skip);
        std::memcpy(out, block + skip, *count);
        return 0;
    }
    size_t got = 0;
    if (!raw.Read(at, out, length / VARNELO_BLOCK_SIZE * VARNELO_BLOCK_SIZE, &got, &why)) return 1;
    got = got / VARNELO_BLOCK_SIZE * VARNELO_BLOCK_SIZE;
    if (got > 0 && cipher::DecryptBlocks(key, out, out, got / VARNELO_BLOCK_SIZE) != 0) return 1;
    *count = got;
    return 0;
}

class StoredBytes : public RecordBytes {
  public:
    StoredBytes(RawSource *raw, uint64_t tableoffset, bool enciphered)
        : raw_(raw), tableoffset_(tableoffset), enciphered_(enciphered) {}
    bool SetUp() { return !enciphered_ || contexts_.SetUp(); }
    bool Get(uint32_t index, uint8_t *out, std::string *why) const override {
        if (!ReadExactly(*raw_, tableoffset_ + uint64_t{index} * VARNELO_ITEM_RECORD_SIZE, out, VARNELO_ITEM_RECORD_SIZE,
                         why))
            return false;
        if (enciphered_ && cipher::DecryptBlocks(contexts_.keys[cipher::kItemTableContext], out, out,
                                                 VARNELO_ITEM_RECORD_SIZE / VARNELO_BLOCK_SIZE) != 0) {
            *why = "record " + Number(index) + " cannot be deciphered";
            return false;
        }
        return true;
    }

  private:
    RawSource *raw_;
    uint64_t tableoffset_;
    bool enciphered_;
    Contexts contexts_;
};

int32_t ReadFromArchive(void *context, uint64_t position, void *buffer, size_t length, size_t *count) {
    auto *r = static_cast<ArchiveReader *>(context);
    return varnelo_archive_read(r->archive, r->index, position, buffer, length, count) == VARNELO_ARCHIVE_OK ? 0
                                                                                                          : 1;
}

// The records' bytes, as the writer asks for them; the first reason a
// record's bytes could not be had.
struct RecordsReader {
    const RecordBytes *bytes;
    std::string why;
};

int32_t ReadRecordBytes(void *context, uint32_t index, uint8_t record[VARNELO_ITEM_RECORD_SIZE]) {
    auto *r = static_cast<RecordsReader *>(context);
    std::string why;
    if (r->bytes->Get(index, record, &why)) return 0;
    if (r->why.empty()) r->why = why;
    return 1;
}

// A record's place in the old layout and the new.
struct Placement {
    uint64_t offset = 0;   // old offset
    uint64_t held = 0;     // old held bytes
    uint64_t oldfoot = 0;  // the bytes a change gives up (its region, and stored bytes past it)
    uint64_t newsize = 0;  // bytes of data in the new container
    uint64_t newfoot = 0;  // bytes it takes there (data, then tail or the rest of the block)
    bool resized = false;  // changed, or the form changes
    bool inplace = false;  // keeps its place, later bytes shift by `delta`
    bool append = false;   // goes after everything else
    int64_t delta = 0;     // for `inplace`: the shift of what follows it
    uint64_t newoffset = 0;
    uint32_t storelen = 0, filelen = 0;
    uint32_t taillength = 0;
};

int64_t RoundSigned(int64_t v, uint64_t grain) {
    const int64_t g = static_cast<int64_t>(grain);
    if (v >= 0) return (v + g - 1) / g * g;
    return -((-v) / g * g);
}

} // namespace

std::shared_ptr<const RecordBytes> StoredRecordBytes(RawSource *raw, const Manifest &m) {
    auto bytes = std::make_shared<StoredBytes>(raw, LoadLe32(m.header + VARNELO_HEADER_ITEMOFFSET_AT), m.enciphered);
    if (!bytes->SetUp()) return nullptr;
    return bytes;
}

bool Pack(const Manifest &m, const std::vector<ItemSource> &items, const GapSource &gaps,
          const VarneloArchive *archive, bool enciphered, VarneloWriter *w, int32_t *status, std::string *why) {
    *status = VARNELO_ARCHIVE_OK;
    const size_t n = m.records.size();
    if (items.size() != n) {
        *why = "the sources do not match the records";
        return false;
    }
    const bool convert = enciphered != m.enciphered;
    const uint64_t F = m.filesize;
    const uint64_t grain = ShiftGrain(m);
    const uint64_t tableoffset = LoadLe32(m.header + VARNELO_HEADER_ITEMOFFSET_AT);

    std::vector<Placement> p(n);
    struct Span {
        uint64_t start, end;
        size_t owner; // record index, or n for the header and table
    };
    std::vector<Span> spans;
    spans.reserve(n + 2);
    spans.push_back({0, VARNELO_HEADER_SIZE, n});
    if (n > 0) spans.push_back({tableoffset, tableoffset + uint64_t{n} * VARNELO_ITEM_RECORD_SIZE, n});
    for (size_t i = 0; i < n; ++i) {
        const RecordEntry &e = m.records[i];
        Placement &q = p[i];
        q.offset = e.offset;
        q.storelen = e.storelen;
        q.filelen = e.filelen;
        q.held = e.size;
        const uint64_t foot = m.enciphered ? VARNELO_WHOLE_BLOCKS(q.held) : q.held;
        q.resized = items[i].changed || convert;
        q.newsize = items[i].changed ? items[i].size : q.held;
        q.taillength = items[i].changed || !m.enciphered ? 0 : e.taillength;
        q.newfoot = enciphered ? VARNELO_WHOLE_BLOCKS(q.newsize) : q.newsize + q.taillength;
        q.oldfoot = foot;
        if (items[i].changed) {
            q.storelen = q.filelen = static_cast<uint32_t>(std::min<uint64_t>(q.newsize, UINT32_MAX));
            const uint64_t stored = m.enciphered ? VARNELO_WHOLE_BLOCKS(e.storelen) : e.storelen;
            const uint64_t room = q.offset < F ? F - q.offset : 0;
            q.oldfoot = std::min(std::max(foot, stored), room);
        }
        // A resized record claims its old bytes, and at least the first byte
        // its new ones take: one that had none must not land inside another
        // region either. One that the file cuts short claims every byte up to
        // the end of the file, since how many of them there are decides what
        // it reads: enciphered, the piece of a block past its whole blocks
        // must neither grow into one nor be given to a changed record.
        const bool cut = q.offset < F && q.held < std::min(e.storelen, e.filelen);
        const uint64_t claim =
            q.resized ? std::max<uint64_t>(q.oldfoot, q.newfoot > 0 ? 1 : 0) : cut ? F - q.offset : foot;
        if (claim > 0) spans.push_back({q.offset, q.offset + claim, i});
    }

    // Which regions share bytes with another: in file order, a region meets
    // another when one before it ends past its start, or the next starts
    // before its end.
    std::vector<bool> shared(n, false);
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    uint64_t furthest = 0;
    for (size_t k = 0; k < spans.size(); ++k) {
        const bool meets = (k > 0 && furthest > spans[k].start) ||
                           (k + 1 < spans.size() && spans[k + 1].start < spans[k].end);
        if (meets && spans[k].owner < n) shared[spans[k].owner] = true;
        furthest = std::max(furthest, spans[k].end);
    }

    // In place, appended, or left where it is; then the shifts.
    std::vector<std::pair<uint64_t, int64_t>> shifts; // (end of old bytes, shift of what lies from there on)
    std::vector<uint64_t> empty_starts;
    for (size_t i = 0; i < n; ++i) {
        Placement &q = p[i];
        if (!q.resized) continue;
        if (q.newfoot == 0 && (shared[i] || q.offset >= F)) continue; // nothing to place
        if (shared[i] || (q.offset >= F && q.newfoot > 0)) {
            q.append = true;
            continue;
        }
        if (q.oldfoot == 0) {
            if (std::find(empty_starts.begin(), empty_starts.end(), q.offset) != empty_starts.end()) {
                q.append = true;
                continue;
            }
            empty_starts.push_back(q.offset);
        }
        q.inplace = true;
        q.delta = RoundSigned(static_cast<int64_t>(q.newfoot) - static_cast<int64_t>(q.oldfoot), grain);
        if (q.delta != 0) shifts.push_back({q.offset + q.oldfoot, q.delta});
    }
    std::sort(shifts.begin(), shifts.end());
    std::vector<int64_t> sums(shifts.size() + 1, 0);
    for (size_t k = 0; k < shifts.size(); ++k) sums[k + 1] = sums[k] + shifts[k].second;
    // The total shift of a byte that lies at `x` and after every change that ends at or before it.
    auto shift_at = [&](uint64_t x) {
        const auto it = std::upper_bound(shifts.begin(), shifts.end(), std::make_pair(x, INT64_MAX));
        return sums[static_cast<size_t>(it - shifts.begin())];
    };
    auto moved = [&](uint64_t x) { return static_cast<uint64_t>(static_cast<int64_t>(x) + shift_at(x)); };

    // Appended records go in at one place: the end of the file, or the start
    // of the first record that the file cuts short, so that it still ends
    // where the file does; moved back before any region that lies across that
    // place. What lies from there on (cut-short and outside records, trailing
    // bytes) moves up by their room, rounded to the grain, and so reads as
    // before.
    bool appending = false;
    uint64_t at = F;
    for (size_t i = 0; i < n; ++i) {
        const Placement &q = p[i];
        appending = appending || q.append;
        const RecordEntry &e = m.records[i];
        if (!q.append && q.offset < F && q.held < std::min(e.storelen, e.filelen)) at = std::min(at, q.offset);
    }
    if (appending) {
        for (bool again = true; again;) {
            again = false;
            for (const Span &span : spans) {
                if (span.owner < n && p[span.owner].append) continue;
                if (span.start < at && at < span.end) {
                    at = span.start;
                    again = true;
                }
            }
        }
        if (at < VARNELO_HEADER_SIZE) {
            *status = VARNELO_ARCHIVE_E_LIMIT;
            *why = "no place is left for the changed records that keeps every other record as it reads: a record "
                   "that the file cuts short lies over the header";
            return false;
        }
        const uint64_t from = moved(at);
        uint64_t cursor = RoundUp(from, grain);
        for (size_t i = 0; i < n; ++i) {
            Placement &q = p[i];
            if (!q.append) continue;
            q.newoffset = cursor;
            cursor = RoundUp(cursor + q.newfoot, grain);
        }
        shifts.push_back({at, static_cast<int64_t>(RoundUp(cursor - from, grain))});
        std::sort(shifts.begin(), shifts.end());
        sums.assign(shifts.size() + 1, 0);
        for (size_t k = 0; k < shifts.size(); ++k) sums[k + 1] = sums[k] + shifts[k].second;
    }
    const uint64_t newsize_file = moved(F);
    for (size_t i = 0; i < n; ++i) {
        Placement &q = p[i];
        if (q.append) continue;
        q.newoffset = moved(q.offset);
        if (q.inplace && q.oldfoot == 0) q.newoffset -= static_cast<uint64_t>(q.delta); // not by its own change
    }

    // A table that starts inside the header has its first records' fields
    // under the header's bytes, which win: such a record can neither change
    // nor move.
    for (size_t i = 0; i < n; ++i) {
        const Placement &q = p[i];
        const uint64_t fields = tableoffset + i * VARNELO_ITEM_RECORD_SIZE + VARNELO_ITEM_STORELEN_AT;
        if (fields < VARNELO_HEADER_SIZE && (items[i].changed || q.newoffset != q.offset)) {
            *status = VARNELO_ARCHIVE_E_LIMIT;
            *why = "record " + Number(i) + " cannot " + (items[i].changed ? "change" : "move") +
                   ": its lengths and offset lie under the header (the item table starts at " + Number(tableoffset) +
                   ")";
            return false;
        }
    }

    // A change that would alter what a record that does not change reads is
    // refused: new bytes of the item table (or the header's table offset)
    // under a record that stays where it is, a table inside the header in
    // the other form, or a cut-short record that whole blocks would lengthen.
    std::string cause;
    if (convert) {
        cause = std::string("the container cannot be stored ") + (enciphered ? "enciphered" : "plain");
    } else {
        for (size_t i = 0; i < n && cause.empty(); ++i)
            if (items[i].changed) cause = "record " + Number(i) + " cannot change";
    }
    auto cannot = [&](const std::string &what) {
        *status = VARNELO_ARCHIVE_E_LIMIT;
        *why = cause + ": " + what;
        return false;
    };
    if (convert && n > 0 && tableoffset < VARNELO_HEADER_SIZE)
        return cannot("the item table starts inside the header (at " + Number(tableoffset) +
                      "), and the header's bytes there would read otherwise in the records");
    for (size_t i = 0; convert && enciphered && i < n; ++i) {
        const RecordEntry &e = m.records[i];
        if (e.offset < F && e.size < std::min(e.storelen, e.filelen) && e.size % VARNELO_BLOCK_SIZE != 0)
            return cannot("record " + Number(i) + " is cut short at " + Number(e.size) +
                          " bytes, and whole blocks would lengthen it with zeros");
    }
    for (size_t i = 0; convert && !enciphered && i < n; ++i) {
        const RecordEntry &e = m.records[i];
        if (e.offset < F && e.size < std::min(e.storelen, e.filelen) && F - e.offset > e.size)
            return cannot("record " + Number(i) + " is cut short at " + Number(e.size) + " bytes, and the " +
                          Number(std::min<uint64_t>(F - e.offset, std::min(e.storelen, e.filelen)) - e.size) +
                          " stored bytes past its last whole block would become its own");
    }
    if (!cause.empty() && n > 0) {
        const uint64_t newtable = moved(tableoffset);
        const uint64_t tablebytes = uint64_t{n} * VARNELO_ITEM_RECORD_SIZE;
        constexpr uint64_t kFieldsLow = std::min({VARNELO_ITEM_STORELEN_AT, VARNELO_ITEM_FILELEN_AT,
                                                  VARNELO_ITEM_OFFSET_AT});
        constexpr uint64_t kFieldsHigh = std::max({VARNELO_ITEM_STORELEN_AT, VARNELO_ITEM_FILELEN_AT,
                                                   VARNELO_ITEM_OFFSET_AT}) + 4;
        std::vector<size_t> altered; // records whose fields change
        for (size_t j = 0; j < n; ++j) {
            const RecordEntry &e = m.records[j];
            if (p[j].newoffset != e.offset || p[j].storelen != e.storelen || p[j].filelen != e.filelen)
                altered.push_back(j);
        }
        for (size_t i = 0; i < n; ++i) {
            const Placement &q = p[i];
            const RecordEntry &e = m.records[i];
            if (q.resized || q.offset >= F) continue;
            const bool cut = q.held < std::min(e.storelen, e.filelen);
            const uint64_t length = cut ? F - q.offset : (m.enciphered ? VARNELO_WHOLE_BLOCKS(q.held) : q.held);
            if (length == 0) continue;
            const uint64_t a = q.newoffset, b = q.newoffset + length;
            if (newtable != tableoffset && a < VARNELO_HEADER_ITEMOFFSET_AT + 4 && b > VARNELO_HEADER_ITEMOFFSET_AT &&
                q.newoffset == q.offset)
                return cannot("record " + Number(i) + " lies over the header's item table offset, which would move");
            if (b <= newtable || a >= newtable + tablebytes) continue;
            if (q.newoffset - newtable != q.offset - tableoffset)
                return cannot("record " + Number(i) + " lies over the item table, which would move under it");
            for (const size_t j : altered) {
                const uint64_t lo = newtable + j * VARNELO_ITEM_RECORD_SIZE + kFieldsLow;
                const uint64_t hi = newtable + j * VARNELO_ITEM_RECORD_SIZE + kFieldsHigh;
                if (a < hi && b > lo)
                    return cannot("record " + Number(i) + " lies over the item table where record " + Number(j) +
                                  "'s lengths and offset would change");
            }
        }
    }

    std::vector<Span>().swap(spans); // the layout is settled

    // Hand everything to the writer.
    auto refuse = [&](int32_t code, const std::string &what) {
        *status = code;
        *why = what.empty() ? std::string(varnelo_archive_strerror(code)) : what;
        return false;
    };
    if (n > 0 && m.bytes == nullptr) return refuse(VARNELO_ARCHIVE_E_ARGUMENT, "the records' bytes are not known");
    RecordsReader records{m.bytes.get(), {}};
    int32_t code = varnelo_writer_set_header(w, m.header);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_set_layout(w, moved(tableoffset), 1);
    if (code == VARNELO_ARCHIVE_OK) code = varnelo_writer_source_records(w, &ReadRecordBytes, &records);
    if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
    std::vector<ArchiveReader> readers(n);
    // Stored sources read the container itself, with the items' key when it is enciphered.
    Contexts contexts;
    StoredContainer stored_container{gaps.raw, nullptr};
    std::vector<StoredReader> stored;
    if (std::any_of(items.begin(), items.end(), [](const ItemSource &s) { return s.kind == ItemSource::kStored; })) {
        if (gaps.raw == nullptr || !gaps.from_container)
            return refuse(VARNELO_ARCHIVE_E_ARGUMENT, "stored sources need the container as the gaps' source");
        if (m.enciphered) {
            if (!contexts.SetUp()) return refuse(VARNELO_ARCHIVE_E_NO_MEMORY, "out of memory");
            stored_container.context = &contexts.keys[cipher::kItemDataContext];
        }
        stored.resize(n);
    }
    for (size_t i = 0; i < n; ++i) {
        const Placement &q = p[i];
        const ItemSource &src = items[i];
        VarneloWriterItem item{};
        item.placement = VARNELO_PLACE_AT;
        item.offset = q.newoffset;
        item.storelen = q.storelen;
        item.filelen = q.filelen;
        item.size = q.newsize;
        if (q.newsize > 0) {
            switch (src.kind) {
            case ItemSource::kFile:
                item.source = VARNELO_SOURCE_FILE;
                item.path = src.path.c_str();
                break;
            case ItemSource::kArchive:
                readers[i] = ArchiveReader{archive, static_cast<uint32_t>(i)};
                item.source = VARNELO_SOURCE_CALLBACK;
                item.read = &ReadFromArchive;
                item.context = &readers[i];
                break;
            case ItemSource::kStored:
                stored[i] = StoredReader{&stored_container, q.offset};
                item.source = VARNELO_SOURCE_CALLBACK;
                item.read = &ReadStored;
                item.context = &stored[i];
                break;
            case ItemSource::kMemory:
                item.source = VARNELO_SOURCE_MEMORY;
                item.data = src.data;
                break;
            case ItemSource::kCallback:
                item.source = VARNELO_SOURCE_CALLBACK;
                item.read = src.read;
                item.context = src.context;
                break;
            }
        }
        if (q.taillength > 0) {
            item.tail = m.records[i].tail;
            item.taillength = q.taillength;
        }
        code = varnelo_writer_add(w, &item, nullptr);
        if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
        if (item.size != q.newsize)
            return refuse(VARNELO_ARCHIVE_E_SOURCE, "'" + src.path + "' changed while the container was packed: it holds " +
                                                        Number(item.size) + " bytes, not " + Number(q.newsize));
    }

    // The gaps, less the bytes a changed record gave up, each piece moved
    // with what lies before it.
    std::vector<std::pair<uint64_t, uint64_t>> given_up; // [start, end) of bytes past a changed region
    for (const Placement &q : p)
        if (q.inplace && q.oldfoot > (m.enciphered ? VARNELO_WHOLE_BLOCKS(q.held) : q.held))
            given_up.push_back({q.offset, q.offset + q.oldfoot});
    std::sort(given_up.begin(), given_up.end());
    struct Piece {
        uint64_t offset, length, source;
    };
    std::vector<Piece> pieces;
    for (const Gap &g : m.gaps) {
        const uint64_t from = gaps.from_container ? g.offset : g.at;
        auto add = [&](uint64_t a, uint64_t b) { pieces.push_back({a, b - a, from + (a - g.offset)}); };
        uint64_t start = g.offset;
        const uint64_t end = g.offset + g.length;
        for (const auto &[a, b] : given_up) {
            if (b <= start || a >= end) continue;
            if (a > start) add(start, a);
            start = std::max(start, b);
        }
        if (start < end) add(start, end);
    }
    std::vector<GapReader> gapreaders; // the writer reads through them until the finish
    gapreaders.reserve(pieces.size());
    for (const Piece &piece : pieces) {
        gapreaders.push_back(GapReader{gaps.raw, piece.source});
        code = varnelo_writer_add_raw(w, moved(piece.offset), piece.length, &ReadGap, &gapreaders.back());
        if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
    }
    // Zeros under everything up to the end, so that the file is as long as
    // the old one with its shifts.
    code = varnelo_writer_add_raw(w, 0, newsize_file, nullptr, nullptr);
    if (code != VARNELO_ARCHIVE_OK) return refuse(code, varnelo_writer_message(w));
    // The layout's own records go before the finish takes room for its own.
    std::vector<Placement>().swap(p);
    std::vector<Piece>().swap(pieces);
    code = varnelo_writer_finish(w);
    if (code != VARNELO_ARCHIVE_OK) return refuse(code, records.why.empty() ? varnelo_writer_message(w) : records.why);
    return true;
}

} // namespace varnelo::repack
