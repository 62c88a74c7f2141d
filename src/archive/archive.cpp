// The archive library (include/varnelo_archive.h): a container opened from a
// file or a memory block, its catalogue in plain form with every record's
// lookup result and file name worked out at open, and reads at any position
// from any number of threads.
//
// An open archive is never written after the open returns: reads keep their
// state on their own stacks, the file is read at explicit positions, and the
// cipher contexts are only read. Nothing here sends diagnostic text.
#include "varnelo_archive.h"

#include <cstddef>
#include <cstdio>
#include <cstring>

#include "archive/edit.h"
#include "archive/failure.h"
#include "archive/names.h"
#include "cipher/blocks.h"
#include "cipher/context.h"
#include "container/catalogue.h"
#include "container/format.h"
#include "platform/archive_file.h"
#include "platform/platform.h"

using namespace varnelo;
using namespace varnelo::container;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFFu;

// Both tags of a record lie one after the other: 24 bytes from offset 8.
constexpr size_t kTagsBytes = kMainTypeBytes + kSubTypeBytes;
static_assert(kRecordSubType == kRecordMainType + kMainTypeBytes);

} // namespace

struct VarneloArchive {
    platform::ArchiveFile file; // the open container file; kNoArchiveFile for a memory block
    const uint8_t *memory;      // the caller's block; null for a file
    uint64_t filesize;          // bytes the file (or block) held at open
    uint8_t header[kHeaderBytes]; // in plain form
    uint32_t encrypted;         // 0 plain, 1 enciphered
    uint32_t itemcount;
    const uint8_t *table;       // itemcount records in plain form
    uint8_t *ownedtable;        // the block behind `table` when the archive owns it; else null
    uint64_t tablebytes;        // itemcount x 1024
    cipher::CipherContext contexts[cipher::kContextCount]; // header, table, data

    uint32_t *found;            // per record: the record that a lookup by its tags finds
    uint32_t mainonly;          // the first record with the main type "VIDEZOR "; kNone when none
    uint32_t *slots;            // hash table of tags: record index + 1, 0 when empty
    uint64_t slotmask;          // slots - 1 (a power of two less one)
    uint64_t seed;              // of the hashes of this archive

    char *names;                // every record's name without "~INDEX", one after the other
    uint64_t namebytes;
    uint32_t *nameat;           // itemcount + 1 offsets into `names`
    uint8_t *suffixed;          // per record: 1 when its name gets "~INDEX"
};

namespace {

uint64_t Min(uint64_t a, uint64_t b) { return a < b ? a : b; }

uint64_t load_le64(const uint8_t *p) {
    return uint64_t{load_le32(p)} | uint64_t{load_le32(p + 4)} << 32;
}

// A 64-bit mix of the 24 tag bytes at `tags`, from `seed`.
uint64_t TagsHash(const uint8_t *tags, uint64_t seed) {
    uint64_t h = seed;
    for (size_t i = 0; i < kTagsBytes; i += 8) {
        h = (h ^ load_le64(tags + i)) * 0x9E3779B97F4A7C15u;
        h ^= h >> 29;
    }
    h *= 0xBF58476D1CE4E5B9u;
    return h ^ (h >> 32);
}

const uint8_t *Record(const VarneloArchive &a, uint32_t index) { return a.table + uint64_t{index} * kRecordBytes; }

// The slot count for `count` entries: a power of two of at least twice as
// many, so that a probe meets an empty slot soon.
uint64_t SlotsFor(uint64_t count) {
    uint64_t slots = 16;
    while (slots < 2 * count) slots *= 2;
    return slots;
}

// Sets every record's `found` as Img_OpenItem's scan in table order would:
// the first record with both tags, or for a main type of "VIDEZOR " the first
// record with that main type. One pass with a hash table of the tags, which
// varnelo_archive_find() keeps using. Returns false when memory runs out.
bool IndexTags(VarneloArchive *a) {
    const uint64_t n = a->itemcount;
    a->found = static_cast<uint32_t *>(platform::MemAlloc(n * sizeof(uint32_t)));
    const uint64_t slots = SlotsFor(n);
    a->slots = static_cast<uint32_t *>(platform::MemAlloc(slots * sizeof(uint32_t)));
    if (a->found == nullptr || a->slots == nullptr) return false;
    std::memset(a->slots, 0, slots * sizeof(uint32_t));
    a->slotmask = slots - 1;
    a->mainonly = kNone;
    for (uint32_t i = 0; i < a->itemcount; ++i) {
        const uint8_t *tags = Record(*a, i) + kRecordMainType;
        if (SelectsByMainTypeAlone(tags)) {
            if (a->mainonly == kNone) a->mainonly = i;
            a->found[i] = a->mainonly;
            continue;
        }
        for (uint64_t at = TagsHash(tags, a->seed) & a->slotmask;; at = (at + 1) & a->slotmask) {
            const uint32_t slot = a->slots[at];
            if (slot == 0) {
                a->slots[at] = i + 1;
                a->found[i] = i;
                break;
            }
            if (std::memcmp(Record(*a, slot - 1) + kRecordMainType, tags, kTagsBytes) == 0) {
                a->found[i] = slot - 1;
                break;
            }
        }
    }
    return true;
}

// Works out every record's file name: the names without "~INDEX" in one
// block, and which records get the suffix (a later one whose name an earlier
// record has, equal under simple case folding), found through a hash table
// of the names that lives only for this call. Returns false when memory runs out.
bool NameRecords(VarneloArchive *a) {
    const uint64_t n = a->itemcount;
    a->nameat = static_cast<uint32_t *>(platform::MemAlloc((n + 1) * sizeof(uint32_t)));
    a->suffixed = static_cast<uint8_t *>(platform::MemAlloc(n));
    if (a->nameat == nullptr || a->suffixed == nullptr) return false;
    uint64_t total = 0;
    for (uint32_t i = 0; i < a->itemcount; ++i) {
        const uint8_t *record = Record(*a, i);
        a->nameat[i] = static_cast<uint32_t>(total);
        total += archive::BaseName(record + kRecordMainType, record + kRecordSubType, nullptr);
    }
    a->nameat[n] = static_cast<uint32_t>(total); // at most 2^22 names of 74 bytes
    a->names = static_cast<char *>(platform::MemAlloc(total));
    a->namebytes = total;
    if (a->names == nullptr) return false;

    const uint64_t slots = SlotsFor(n);
    auto *taken = static_cast<uint32_t *>(platform::MemAlloc(slots * sizeof(uint32_t)));
    if (taken == nullptr) return false;
    std::memset(taken, 0, slots * sizeof(uint32_t));
    const uint64_t mask = slots - 1;
    for (uint32_t i = 0; i < a->itemcount; ++i) {
        const uint8_t *record = Record(*a, i);
        char *name = a->names + a->nameat[i];
        const size_t length = archive::BaseName(record + kRecordMainType, record + kRecordSubType, name);
        a->suffixed[i] = 0;
        for (uint64_t at = archive::NameHash(name, length, a->seed) & mask;; at = (at + 1) & mask) {
            const uint32_t slot = taken[at];
            if (slot == 0) {
                taken[at] = i + 1;
                break;
            }
            const uint32_t other = slot - 1;
            if (archive::SameNameIgnoringCase(a->names + a->nameat[other], a->nameat[other + 1] - a->nameat[other],
                                              name, length)) {
                a->suffixed[i] = 1;
                break;
            }
        }
    }
    platform::MemFree(taken, slots * sizeof(uint32_t));
    return true;
}

// Frees everything the archive holds and the archive itself. Accepts an
// archive that an open gave up on part of the way.
void Destroy(VarneloArchive *a) {
    if (a == nullptr) return;
    const uint64_t n = a->itemcount;
    platform::CloseArchiveFile(a->file);
    platform::MemFree(a->ownedtable, a->tablebytes);
    platform::MemFree(a->found, n * sizeof(uint32_t));
    platform::MemFree(a->slots, (a->slotmask + 1) * sizeof(uint32_t));
    platform::MemFree(a->names, a->namebytes);
    platform::MemFree(a->nameat, (n + 1) * sizeof(uint32_t));
    platform::MemFree(a->suffixed, n);
    cipher::ReleaseContexts(a->contexts);
    platform::SecureZero(a, sizeof *a);
    platform::MemFree(a, sizeof *a);
}

// Reads the bytes at `position` on into the segments, from the file or the
// memory block; as ReadArchiveFile() (archive_file.h) does.
bool Fetch(const VarneloArchive &a, uint64_t position, const platform::ArchiveSegment *segments, int count,
           uint64_t *delivered, int32_t *syserror) {
    if (a.memory == nullptr) return platform::ReadArchiveFile(a.file, position, segments, count, delivered, syserror);
    *delivered = 0;
    *syserror = 0;
    for (int i = 0; i < count; ++i) {
        if (position + *delivered >= a.filesize) break;
        const uint64_t take = Min(segments[i].length, a.filesize - position - *delivered);
        if (take > 0) std::memcpy(segments[i].data, a.memory + position + *delivered, take);
        *delivered += take;
        if (take < segments[i].length) break;
    }
    return true;
}

// The open's common part, on an archive with its source (file or block) and
// its contexts ready: the header and the table, read and brought into plain
// form, then the lookups and the names. Returns OK or the reason, with
// `*why` filled as varnelo_archive_open() describes.
int32_t Load(VarneloArchive *a, VarneloOpenDetail *why) {
    uint8_t raw[kHeaderBytes] = {};
    uint64_t delivered = 0;
    int32_t syserror = 0;
    const platform::ArchiveSegment head = {raw, kHeaderBytes};
    if (!Fetch(*a, 0, &head, 1, &delivered, &syserror)) {
        why->syserror = syserror;
        return VARNELO_ARCHIVE_E_READ;
    }
    CatalogueDetail detail{};
    const CatalogueStatus status =
        PlainHeader(raw, delivered, a->contexts[cipher::kHeaderContext], a->header, &a->encrypted, &detail);
    why->tableoffset = detail.tableoffset;
    why->tablebytes = detail.tablebytes;
    why->itemcount = detail.itemcount;
    switch (status) {
    case CatalogueStatus::kOk: break;
    case CatalogueStatus::kTooShort: why->filesize = detail.filesize; return VARNELO_ARCHIVE_E_TOO_SHORT;
    case CatalogueStatus::kNoSignature: return VARNELO_ARCHIVE_E_NO_SIGNATURE;
    case CatalogueStatus::kTooManyItems: return VARNELO_ARCHIVE_E_TOO_MANY_ITEMS;
    default: return VARNELO_ARCHIVE_E_READ; // a header block that does not decipher
    }
    if (detail.tablebytes > 0 && TableFits(a->filesize, &detail) != CatalogueStatus::kOk) {
        why->filesize = detail.filesize;
        return VARNELO_ARCHIVE_E_TABLE_OUTSIDE;
    }

    // The table, read straight into its block and deciphered there. A plain
    // container in memory is used where it lies.
    const uint64_t size = detail.tablebytes;
    if (a->memory != nullptr && a->encrypted == 0) {
        a->table = size > 0 ? a->memory + detail.tableoffset : a->memory;
    } else {
        a->ownedtable = static_cast<uint8_t *>(platform::MemAlloc(size));
        if (a->ownedtable == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
        a->tablebytes = size;
        const platform::ArchiveSegment all = {a->ownedtable, size};
        if (!Fetch(*a, detail.tableoffset, &all, 1, &delivered, &syserror)) {
            why->syserror = syserror;
            return VARNELO_ARCHIVE_E_READ;
        }
        if (delivered < size) return VARNELO_ARCHIVE_E_READ; // the file shrank since it was measured
        if (a->encrypted != 0 && cipher::DecryptBlocks(a->contexts[cipher::kItemTableContext], a->ownedtable,
                                                       a->ownedtable, size / kBlockBytes) != 0)
            return VARNELO_ARCHIVE_E_READ;
        a->table = a->ownedtable;
    }
    a->itemcount = detail.itemcount;
    if (!IndexTags(a) || !NameRecords(a)) return VARNELO_ARCHIVE_E_NO_MEMORY;
    return VARNELO_ARCHIVE_OK;
}

// A new, zero-filled archive with its contexts set up and no source; null
// when memory runs out.
VarneloArchive *Create() {
    auto *a = static_cast<VarneloArchive *>(platform::MemAlloc(sizeof(VarneloArchive)));
    if (a == nullptr) return nullptr;
    std::memset(a, 0, sizeof *a);
    a->file = platform::kNoArchiveFile;
    a->mainonly = kNone;
    // Every archive hashes its own way: the seed mixes this archive's address
    // in, so no fixed set of tags collides in every process.
    a->seed = (uint64_t{reinterpret_cast<uintptr_t>(a)} * 0x9E3779B97F4A7C15u) ^ 0x2545F4914F6CDD1Du;
    if (!cipher::SetUpContexts(a->contexts)) {
        platform::MemFree(a, sizeof *a);
        return nullptr;
    }
    return a;
}

// Ends an open: on success hands the archive out, otherwise frees it and
// copies the detail. Returns `status`.
int32_t Finish(int32_t status, VarneloArchive *a, VarneloArchive **archive, const VarneloOpenDetail &why,
               VarneloOpenDetail *detail) {
    if (status == VARNELO_ARCHIVE_OK) {
        *archive = a;
    } else {
        Destroy(a);
        *archive = nullptr;
    }
    if (detail != nullptr) *detail = why;
    return status;
}

// A text built piece by piece: every piece counts towards `length`, and is
// copied when there is a buffer (which the caller has made large enough).
struct Text {
    char *buffer;
    size_t length;

    void Put(const char *piece) {
        const size_t n = std::strlen(piece);
        if (buffer != nullptr) std::memcpy(buffer + length, piece, n);
        length += n;
    }
    void Put(uint64_t number) {
        char digits[24];
        char *at = digits + sizeof digits;
        *--at = '\0';
        do {
            *--at = static_cast<char>('0' + number % 10);
            number /= 10;
        } while (number != 0);
        Put(at);
    }
};

} // namespace

namespace varnelo::archive {

// The fields of 1.3.0 end with `message`: a caller built then gives this
// size, and a later release that adds fields still accepts it.
constexpr uint32_t kFirstFailureSize = offsetof(VarneloFailure, message) + sizeof(VarneloFailure::message);
static_assert(kFirstFailureSize == 280);

bool StartFailure(VarneloFailure *failure) {
    if (failure == nullptr) return true;
    const uint32_t size = failure->size;
    if (size < kFirstFailureSize) return false;
    std::memset(failure, 0, size);
    failure->size = size;
    return true;
}

// Ends a call that takes a failure record: notes `status` with `syserror`
// and the reason (the system's words for `syserror`, else `why`, else the
// status's sentence; nothing on success). Returns `status`.
int32_t EndFailure(VarneloFailure *failure, int32_t status, int32_t syserror, const char *why) {
    if (failure == nullptr) return status;
    failure->status = status;
    failure->syserror = syserror;
    if (status == VARNELO_ARCHIVE_OK) return status;
    if (syserror != 0) {
        platform::SystemMessage(syserror, failure->message, sizeof failure->message);
    } else {
        const char *text = why != nullptr ? why : varnelo_archive_strerror(status);
        std::snprintf(failure->message, sizeof failure->message, "%s", text);
    }
    return status;
}


bool ReadStored(const VarneloArchive *archive, uint64_t position, void *buffer, size_t length, size_t *got,
                int32_t *syserror) {
    const platform::ArchiveSegment all = {static_cast<uint8_t *>(buffer), length};
    uint64_t delivered = 0;
    const bool ok = Fetch(*archive, position, &all, 1, &delivered, syserror);
    *got = static_cast<size_t>(delivered);
    return ok;
}

} // namespace varnelo::archive

namespace {

// The bytes of record `record` that a read can deliver: min(filelen,
// storelen, what the file holds from its offset on), whole blocks only when
// enciphered; 0 when the data starts at or past the file's end.
uint64_t Held(const VarneloArchive &a, const uint8_t *record) {
    const uint64_t offset = load_le32(record + kRecordOffset);
    const uint64_t wanted = Min(load_le32(record + kRecordStoreLen), load_le32(record + kRecordFileLen));
    if (offset >= a.filesize) return 0;
    uint64_t there = a.filesize - offset;
    if (a.encrypted != 0) there = there / kBlockBytes * kBlockBytes;
    return Min(wanted, there);
}

// How a whole read of the record ends: VARNELO_RECORD_*.
uint32_t Check(const VarneloArchive &a, const uint8_t *record, uint64_t held) {
    const uint32_t storelen = load_le32(record + kRecordStoreLen);
    const uint32_t filelen = load_le32(record + kRecordFileLen);
    if (held == filelen) return VARNELO_RECORD_COMPLETE;
    if (load_le32(record + kRecordOffset) >= a.filesize) return VARNELO_RECORD_OUTSIDE;
    if (held < Min(storelen, filelen)) return VARNELO_RECORD_CUT_SHORT;
    return VARNELO_RECORD_STORED_SHORT;
}

// The enciphered read of the item's bytes [position, position + n), which
// lie within its held bytes: the whole blocks that cover them in one fetch,
// the edge blocks that are only partly wanted into scratch blocks on the
// stack and the blocks between straight into `out`, then all deciphered in
// place. Returns OK or READ with the bytes delivered in `*count` and the
// system's code in `*syserror` (0 when the file ended early).
int32_t ReadEnciphered(const VarneloArchive &a, uint64_t start, uint64_t position, uint8_t *out, uint64_t n,
                       size_t *count, int32_t *syserror) {
    const cipher::CipherContext &ctx = a.contexts[cipher::kItemDataContext];
    const uint64_t end = position + n;
    const uint64_t first = position / kBlockBytes * kBlockBytes;         // the first block's start
    const uint64_t last = WholeBlocks(end);                       // past the last block
    uint8_t head[kBlockBytes];
    uint8_t tail[kBlockBytes];

    // The blocks in file order: an optional head scratch block, the run that
    // goes straight to `out`, and an optional tail scratch block.
    const bool single = last - first == kBlockBytes;
    const bool head_apart = position != first || (single && end != last);
    const bool tail_apart = !single && end != last;
    const uint64_t run_from = head_apart ? first + kBlockBytes : first;
    const uint64_t run_to = tail_apart ? last - kBlockBytes : (single && head_apart ? run_from : last);
    const uint64_t run = run_to > run_from ? run_to - run_from : 0;

    platform::ArchiveSegment segments[platform::kMaxArchiveSegments] = {};
    int used = 0;
    if (head_apart) segments[used++] = {head, kBlockBytes};
    if (run > 0) segments[used++] = {out + (run_from - position), run};
    if (tail_apart) segments[used++] = {tail, kBlockBytes};

    uint64_t delivered = 0;
    const bool ok = Fetch(a, start + first, segments, used, &delivered, syserror);
    // Only whole blocks that arrived are deciphered and delivered.
    const uint64_t arrived = first + delivered / kBlockBytes * kBlockBytes;
    uint64_t at = first;
    if (head_apart && arrived >= first + kBlockBytes) {
        if (cipher::DecryptBlocks(ctx, head, head, 1) != 0) return VARNELO_ARCHIVE_E_READ;
        const uint64_t take = Min(end, first + kBlockBytes) - position;
        std::memcpy(out, head + (position - first), take);
        at = first + kBlockBytes;
    }
    if (run > 0 && arrived > run_from) {
        const uint64_t blocks = (Min(arrived, run_to) - run_from) / kBlockBytes;
        if (cipher::DecryptBlocks(ctx, out + (run_from - position), out + (run_from - position), blocks) != 0)
            return VARNELO_ARCHIVE_E_READ;
        at = run_from + blocks * kBlockBytes;
    }
    if (tail_apart && arrived >= last) {
        if (cipher::DecryptBlocks(ctx, tail, tail, 1) != 0) return VARNELO_ARCHIVE_E_READ;
        std::memcpy(out + (last - kBlockBytes - position), tail, end - (last - kBlockBytes));
        at = last;
    }
    const uint64_t done = Min(at, end) > position ? Min(at, end) - position : 0;
    *count = static_cast<size_t>(done);
    return ok && done == n ? VARNELO_ARCHIVE_OK : VARNELO_ARCHIVE_E_READ;
}

// The read of varnelo_archive_read(), with the system's code of a failed
// read in `*syserror` (0 for every other failure, and when the file ended
// before the bytes it held at open).
int32_t ReadItem(const VarneloArchive *archive, uint32_t index, uint64_t position, void *buffer, size_t length,
                 size_t *count, int32_t *syserror) {
    if (count != nullptr) *count = 0;
    if (archive == nullptr || count == nullptr || (buffer == nullptr && length != 0))
        return VARNELO_ARCHIVE_E_ARGUMENT;
    if (index >= archive->itemcount || length > UINT64_MAX - position) return VARNELO_ARCHIVE_E_RANGE;
    const uint8_t *r = Record(*archive, index);
    const uint64_t held = Held(*archive, r);
    if (position >= held || length == 0) return VARNELO_ARCHIVE_OK;
    const uint64_t n = Min(length, held - position);
    const uint64_t start = load_le32(r + kRecordOffset);
    auto *out = static_cast<uint8_t *>(buffer);
    if (archive->encrypted != 0) return ReadEnciphered(*archive, start, position, out, n, count, syserror);

    const platform::ArchiveSegment all = {out, static_cast<size_t>(n)};
    uint64_t delivered = 0;
    const bool ok = Fetch(*archive, start + position, &all, 1, &delivered, syserror);
    *count = static_cast<size_t>(delivered);
    return ok && delivered == n ? VARNELO_ARCHIVE_OK : VARNELO_ARCHIVE_E_READ;
}

// Puts the sentence of varnelo_archive_open_message() into `t`.
void ComposeOpenMessage(Text &t, int32_t status, const VarneloOpenDetail &d, const char *shown) {
    // The lead that names the file, then the reason.
    const auto lead = [&](const char *before, const char *after) {
        if (shown == nullptr) return;
        t.Put(before);
        t.Put(shown);
        t.Put(after);
    };
    switch (status) {
    case VARNELO_ARCHIVE_E_TOO_SHORT:
    case VARNELO_ARCHIVE_E_NO_SIGNATURE:
    case VARNELO_ARCHIVE_E_TOO_MANY_ITEMS:
    case VARNELO_ARCHIVE_E_TABLE_OUTSIDE:
        lead("", " is not an image container: ");
        break;
    case VARNELO_ARCHIVE_E_NOT_REGULAR:
        lead("", "");
        break;
    case VARNELO_ARCHIVE_E_READ:
    case VARNELO_ARCHIVE_E_NO_MEMORY:
        lead("cannot read ", ": ");
        break;
    default:
        lead("cannot open ", ": ");
        break;
    }
    switch (status) {
    case VARNELO_ARCHIVE_E_TOO_SHORT:
        t.Put("it is too short for a header (");
        t.Put(d.filesize);
        t.Put(d.filesize == 1 ? " byte; a header is " : " bytes; a header is ");
        t.Put(uint64_t{kHeaderBytes});
        t.Put(")");
        break;
    case VARNELO_ARCHIVE_E_NO_SIGNATURE:
        t.Put("no signature, plain or enciphered");
        break;
    case VARNELO_ARCHIVE_E_TOO_MANY_ITEMS:
        t.Put("its item count ");
        t.Put(uint64_t{d.itemcount});
        t.Put(" is too large (a table of 4 GiB or more)");
        break;
    case VARNELO_ARCHIVE_E_TABLE_OUTSIDE:
        t.Put("the item table needs ");
        t.Put(d.tablebytes);
        t.Put(" bytes at offset ");
        t.Put(d.tableoffset);
        t.Put(" and the file has ");
        t.Put(d.filesize);
        break;
    case VARNELO_ARCHIVE_E_NOT_REGULAR:
        t.Put(shown != nullptr ? " is not a regular file" : "it is not a regular file");
        break;
    case VARNELO_ARCHIVE_E_READ:
        t.Put("a read of its header or item table failed");
        if (d.syserror != 0) {
            char why[256];
            platform::SystemMessage(d.syserror, why, sizeof why);
            t.Put(": ");
            t.Put(why);
        }
        break;
    case VARNELO_ARCHIVE_E_NO_MEMORY:
        t.Put("out of memory");
        break;
    case VARNELO_ARCHIVE_E_CANNOT_OPEN:
        if (d.syserror != 0) {
            char why[256];
            platform::SystemMessage(d.syserror, why, sizeof why);
            t.Put(why);
        } else {
            t.Put("it cannot be opened for reading");
        }
        break;
    default:
        t.Put(varnelo_archive_strerror(status));
        break;
    }
}

} // namespace

extern "C" {

VARNELO_ARCHIVE_API const char *varnelo_archive_strerror(int32_t status) {
    switch (status) {
    case VARNELO_ARCHIVE_OK: return "success";
    case VARNELO_ARCHIVE_E_ARGUMENT: return "a null argument";
    case VARNELO_ARCHIVE_E_RANGE: return "the record index or range is out of bounds";
    case VARNELO_ARCHIVE_E_CANNOT_OPEN: return "the file cannot be opened";
    case VARNELO_ARCHIVE_E_NOT_REGULAR: return "the path is not a regular file";
    case VARNELO_ARCHIVE_E_TOO_SHORT: return "the file is too short for a container header";
    case VARNELO_ARCHIVE_E_NO_SIGNATURE: return "the file has no container signature, plain or enciphered";
    case VARNELO_ARCHIVE_E_TOO_MANY_ITEMS: return "the item count is too large";
    case VARNELO_ARCHIVE_E_TABLE_OUTSIDE: return "the item table lies outside the file";
    case VARNELO_ARCHIVE_E_READ: return "a read failed";
    case VARNELO_ARCHIVE_E_NO_MEMORY: return "out of memory";
    case VARNELO_ARCHIVE_E_NOT_FOUND: return "no record has these tags";
    case VARNELO_ARCHIVE_E_BUFFER: return "the buffer is too small";
    case VARNELO_ARCHIVE_E_EXISTS: return "the target exists and replacing it was not asked for";
    case VARNELO_ARCHIVE_E_WRITE: return "a write failed";
    case VARNELO_ARCHIVE_E_LIMIT: return "the container would pass a limit of the format";
    case VARNELO_ARCHIVE_E_SOURCE: return "an item's data cannot be read, or its size changed";
    case VARNELO_ARCHIVE_E_STATE: return "the call comes out of order";
    case VARNELO_ARCHIVE_E_STOPPED: return "the caller's sink or source asked to stop";
    default: return "unknown status";
    }
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_open_message(int32_t status, const VarneloOpenDetail *detail,
                                                         const char *shown, char *buffer, size_t size,
                                                         size_t *length) {
    if (length != nullptr) *length = 0;
    if (status == VARNELO_ARCHIVE_OK || (buffer == nullptr && size != 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    const VarneloOpenDetail none = {};
    const VarneloOpenDetail &d = detail != nullptr ? *detail : none;
    Text measure = {nullptr, 0};
    ComposeOpenMessage(measure, status, d, shown);
    if (length != nullptr) *length = measure.length;
    if (size <= measure.length) {
        if (size > 0) buffer[0] = '\0';
        return VARNELO_ARCHIVE_E_BUFFER;
    }
    Text t = {buffer, 0};
    ComposeOpenMessage(t, status, d, shown);
    buffer[t.length] = '\0';
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_open(const char *path, VarneloArchive **archive,
                                                 VarneloOpenDetail *detail) {
    VarneloOpenDetail why = {};
    if (detail != nullptr) *detail = why;
    if (archive == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *archive = nullptr;
    if (path == nullptr || path[0] == '\0') return VARNELO_ARCHIVE_E_ARGUMENT;
    VarneloArchive *a = Create();
    if (a == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    switch (platform::OpenArchiveFile(path, &a->file, &a->filesize, &why.syserror)) {
    case platform::ArchiveOpen::kOk: break;
    case platform::ArchiveOpen::kCannotOpen: return Finish(VARNELO_ARCHIVE_E_CANNOT_OPEN, a, archive, why, detail);
    case platform::ArchiveOpen::kNotRegular: return Finish(VARNELO_ARCHIVE_E_NOT_REGULAR, a, archive, why, detail);
    case platform::ArchiveOpen::kNoMemory: return Finish(VARNELO_ARCHIVE_E_NO_MEMORY, a, archive, why, detail);
    }
    return Finish(Load(a, &why), a, archive, why, detail);
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_open_memory(const void *data, size_t size, VarneloArchive **archive,
                                                        VarneloOpenDetail *detail) {
    VarneloOpenDetail why = {};
    if (detail != nullptr) *detail = why;
    if (archive == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    *archive = nullptr;
    if (data == nullptr && size != 0) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (data == nullptr) {
        // Nothing to read: too short, as an empty file is.
        if (detail != nullptr) detail->filesize = 0;
        return VARNELO_ARCHIVE_E_TOO_SHORT;
    }
    VarneloArchive *a = Create();
    if (a == nullptr) return VARNELO_ARCHIVE_E_NO_MEMORY;
    a->memory = static_cast<const uint8_t *>(data);
    a->filesize = size;
    return Finish(Load(a, &why), a, archive, why, detail);
}

VARNELO_ARCHIVE_API void varnelo_archive_close(VarneloArchive *archive) { Destroy(archive); }

VARNELO_ARCHIVE_API int32_t varnelo_archive_info(const VarneloArchive *archive, VarneloArchiveInfo *info) {
    if (archive == nullptr || info == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    std::memset(info, 0, sizeof *info);
    info->enciphered = archive->encrypted;
    info->itemcount = archive->itemcount;
    info->itemoffset = load_le32(archive->header + kHeaderItemOffset);
    info->filesize = archive->filesize;
    std::memcpy(info->header, archive->header, kHeaderBytes);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_record(const VarneloArchive *archive, uint32_t index,
                                                   VarneloRecord *record) {
    if (archive == nullptr || record == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (index >= archive->itemcount) return VARNELO_ARCHIVE_E_RANGE;
    const uint8_t *r = Record(*archive, index);
    std::memset(record, 0, sizeof *record);
    std::memcpy(record->maintype, r + kRecordMainType, kMainTypeBytes);
    std::memcpy(record->subtype, r + kRecordSubType, kSubTypeBytes);
    record->storelen = load_le32(r + kRecordStoreLen);
    record->filelen = load_le32(r + kRecordFileLen);
    record->offset = load_le32(r + kRecordOffset);
    record->found = archive->found[index];
    record->held = Held(*archive, r);
    record->check = Check(*archive, r, record->held);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_record_bytes(const VarneloArchive *archive, uint32_t index,
                                                         uint8_t bytes[VARNELO_ITEM_RECORD_SIZE]) {
    if (archive == nullptr || bytes == nullptr) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (index >= archive->itemcount) return VARNELO_ARCHIVE_E_RANGE;
    std::memcpy(bytes, Record(*archive, index), kRecordBytes);
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_find(const VarneloArchive *archive, const uint8_t maintype[VARNELO_MAINTYPE_SIZE],
                                                 const uint8_t subtype[VARNELO_SUBTYPE_SIZE], uint32_t *index) {
    if (archive == nullptr || maintype == nullptr || subtype == nullptr || index == nullptr)
        return VARNELO_ARCHIVE_E_ARGUMENT;
    if (SelectsByMainTypeAlone(maintype)) {
        if (archive->mainonly == kNone) return VARNELO_ARCHIVE_E_NOT_FOUND;
        *index = archive->mainonly;
        return VARNELO_ARCHIVE_OK;
    }
    uint8_t tags[kTagsBytes];
    std::memcpy(tags, maintype, kMainTypeBytes);
    std::memcpy(tags + kMainTypeBytes, subtype, kSubTypeBytes);
    for (uint64_t at = TagsHash(tags, archive->seed) & archive->slotmask;; at = (at + 1) & archive->slotmask) {
        const uint32_t slot = archive->slots[at];
        if (slot == 0) return VARNELO_ARCHIVE_E_NOT_FOUND;
        if (std::memcmp(Record(*archive, slot - 1) + kRecordMainType, tags, kTagsBytes) == 0) {
            *index = slot - 1;
            return VARNELO_ARCHIVE_OK;
        }
    }
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_read(const VarneloArchive *archive, uint32_t index, uint64_t position,
                                                 void *buffer, size_t length, size_t *count) {
    int32_t syserror = 0;
    return ReadItem(archive, index, position, buffer, length, count, &syserror);
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_read_ex(const VarneloArchive *archive, uint32_t index,
                                                    uint64_t position, void *buffer, size_t length, size_t *count,
                                                    VarneloFailure *failure) {
    if (!archive::StartFailure(failure)) {
        if (count != nullptr) *count = 0;
        return VARNELO_ARCHIVE_E_ARGUMENT;
    }
    int32_t syserror = 0;
    const int32_t status = ReadItem(archive, index, position, buffer, length, count, &syserror);
    if (failure != nullptr && status == VARNELO_ARCHIVE_E_READ) failure->position = position + *count;
    return archive::EndFailure(failure, status, syserror,
                               status == VARNELO_ARCHIVE_E_READ ? "the file has shrunk since it was opened" : nullptr);
}

VARNELO_ARCHIVE_API int32_t varnelo_archive_file_name(const VarneloArchive *archive, uint32_t index, char *buffer,
                                                      size_t size, size_t *length) {
    if (archive == nullptr || (buffer == nullptr && size != 0)) return VARNELO_ARCHIVE_E_ARGUMENT;
    if (index >= archive->itemcount) return VARNELO_ARCHIVE_E_RANGE;
    const size_t base = archive->nameat[index + 1] - archive->nameat[index];
    const size_t total = base + (archive->suffixed[index] != 0 ? archive::NameSuffix(index, nullptr) : 0);
    if (length != nullptr) *length = total;
    if (size <= total) {
        if (size > 0) buffer[0] = '\0';
        return VARNELO_ARCHIVE_E_BUFFER;
    }
    std::memcpy(buffer, archive->names + archive->nameat[index], base);
    if (archive->suffixed[index] != 0) archive::NameSuffix(index, buffer + base);
    buffer[total] = '\0';
    return VARNELO_ARCHIVE_OK;
}

VARNELO_ARCHIVE_API const char *varnelo_archive_version(void) { return VARNELO_ARCHIVE_VERSION; }

VARNELO_ARCHIVE_API uint32_t varnelo_archive_version_number(void) { return VARNELO_ARCHIVE_VERSION_NUMBER; }

} // extern "C"
