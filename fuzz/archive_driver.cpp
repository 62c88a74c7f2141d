// The archive library driven by one hostile input, opened from memory
// (varnelo_archive_open_memory) and held against the reader's core on the
// same bytes, which the test platform layer serves as an in-memory file to
// Img_Open. The input is the same as the reader driver's (driver.h). The run
// is not clean when
//   - the library and Img_Open disagree on whether the bytes are a
//     container, or a refusal's status and detail do not fit the bytes;
//   - the container's form, count, table offset, size or plain header, or a
//     record's fields, plain bytes, found, held or check differ from the
//     core's table and what the driver works out from it and the file's size
//     (and a whole read of the record through Img_ReadItemData by its index
//     delivers other than held bytes);
//   - a lookup finds another record than Img_OpenItem does, or a file name
//     differs from the one that the name model (support/name_model.h) gives;
//   - a read at a position does not deliver min(length, held - position)
//     bytes, equal to the first that many that Img_ReadItemData delivers from
//     the same position (and to its bytes read from the start), or writes
//     past them, or a bad argument is not refused with its status;
//   - an open that runs out of memory at any of its allocations does not
//     fail cleanly, or an allocation is left behind.
//
// The driver writes the format's sizes, field offsets and lookup rule itself,
// on purpose, as an independent check of the library's; it does not take them
// from the library's constants.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "driver.h"
#include "support/fault.h"
#include "support/name_model.h"
#include "varnelo_archive.h"

namespace {

using varnelo::testing::Faults;
using varnelo::testing::Op;
using Bytes = std::vector<uint8_t>;

constexpr char kPath[] = "memory:archive.img";
constexpr uint64_t kCountLimit = uint64_t{1} << 22;
constexpr uint32_t kRecordsRead = 16;    // records read per input
constexpr size_t kGuardBytes = 64;       // checked past the end of every read
constexpr uint8_t kGuard = 0x5A;
constexpr uint32_t kCheckStep = 4096;    // the record check's reads, as the tool's
constexpr uint32_t kAlignedSteps[8] = {16, 32, 48, 64, 256, 1024, 4096, 65536};
constexpr uint32_t kOddSteps[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 23, 31, 33, 101, 255, 1001, 4097};
constexpr int kCallsPerPass = 8;

// The first check that failed in this run; empty while all held.
thread_local std::string t_failure;
thread_local uint64_t t_reads; // library reads compared in this run

bool Expect(bool ok, const std::string &what) {
    if (!ok && t_failure.empty()) t_failure = what;
    return ok;
}

uint32_t Le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// A small mix of the input, for read positions that the fuzzer steers.
uint64_t Mix(uint64_t x) {
    x ^= x >> 31;
    x *= 0x9E3779B97F4A7C15u;
    return x ^ (x >> 29);
}

// A refused open: the status is one of the reasons a block of bytes can have
// and the detail fits them; Img_Open refused the same bytes.
void CheckRefusal(int32_t status, const VarneloOpenDetail &d, const Bytes &file) {
    const std::string what = "refused with status " + std::to_string(status) + " (" +
                             varnelo_archive_strerror(status) + ")";
    switch (status) {
    case VARNELO_ARCHIVE_E_TOO_SHORT:
        Expect(file.size() < varnelo::container::kHeaderBytes && d.filesize == file.size(),
               what + ": not too short, or the size given is " + std::to_string(d.filesize));
        break;
    case VARNELO_ARCHIVE_E_NO_SIGNATURE:
        Expect(file.size() >= varnelo::container::kHeaderBytes, what + ": too short to have looked");
        break;
    case VARNELO_ARCHIVE_E_TOO_MANY_ITEMS:
        Expect(d.itemcount >= kCountLimit && d.tablebytes == uint64_t{d.itemcount} * 1024,
               what + ": count " + std::to_string(d.itemcount));
        break;
    case VARNELO_ARCHIVE_E_TABLE_OUTSIDE:
        Expect(d.itemcount < kCountLimit && d.tablebytes == uint64_t{d.itemcount} * 1024 &&
                   d.filesize == file.size() && d.tableoffset + d.tablebytes > file.size(),
               what + ": a table of " + std::to_string(d.tablebytes) + " bytes at " +
                   std::to_string(d.tableoffset) + " in " + std::to_string(d.filesize));
        break;
    default: Expect(false, what + ": not a reason that bytes in memory can have");
    }
    Expect(d.syserror == 0, what + ": a system error from memory");
}

// A record as the driver reads it from the core's plain table, and what
// follows from its fields and the file's size alone.
struct Model {
    uint32_t storelen = 0, filelen = 0, offset = 0;
    uint32_t found = 0; // the first record that its tags find
    uint64_t held = 0;  // of min(storelen, filelen), the bytes the file holds (whole blocks when enciphered)
    uint32_t check = 0; // VARNELO_RECORD_*
};

std::vector<Model> ModelOf(ImageHandle *image, uint64_t filesize) {
    const uint32_t n = varnelo::container::ItemCount(*image);
    std::vector<Model> model(n);
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *r = varnelo::container::Record(*image, i);
        Model &m = model[i];
        m.storelen = Le32(r + 36);
        m.filelen = Le32(r + 40);
        m.offset = Le32(r + 44);
        const uint64_t wanted = std::min(m.storelen, m.filelen);
        if (m.offset < filesize) {
            const uint64_t there = filesize - m.offset;
            m.held = std::min(wanted, image->encrypted != 0 ? there - there % 16 : there);
        }
        m.check = m.held == m.filelen      ? VARNELO_RECORD_COMPLETE
                  : m.offset >= filesize   ? VARNELO_RECORD_OUTSIDE
                  : m.held < wanted        ? VARNELO_RECORD_CUT_SHORT
                                           : VARNELO_RECORD_STORED_SHORT;
        const bool main_only = std::memcmp(r + 8, "VIDEZOR ", 8) == 0;
        m.found = i;
        for (uint32_t j = 0; j < i; ++j) {
            const uint8_t *o = varnelo::container::Record(*image, j);
            if (std::memcmp(o + 8, r + 8, 8) == 0 && (main_only || std::memcmp(o + 16, r + 16, 16) == 0)) {
                m.found = j;
                break;
            }
        }
    }
    return model;
}

// The bytes a whole read of record `index` through Img_ReadItemData by its
// index delivers, in the tool's steps.
uint64_t CoreWholeRead(ImageHandle *image, uint32_t index, Bytes *buffer) {
    ItemHandle item{index, 0};
    uint64_t total = 0;
    while (const uint32_t got = Img_ReadItemData(image, &item, buffer->data(), kCheckStep)) total += got;
    return total;
}

// The record that Img_OpenItem opens for these full-width tags, or -1.
int64_t CoreFind(ImageHandle *image, const uint8_t *maintype, const uint8_t *subtype) {
    char main[9] = {}, sub[17] = {};
    std::memcpy(main, maintype, 8);
    std::memcpy(sub, subtype, 16);
    ItemHandle *item = Img_OpenItem(image, main, sub);
    if (item == nullptr) return -1;
    const int64_t index = item->index;
    Img_CloseItem(image, item);
    return index;
}

// What Img_ReadItemData gives of record `index` read from its start in one
// call: `held` bytes, which every library read is compared with.
Bytes CoreBytes(ImageHandle *image, uint32_t index, uint64_t held) {
    Bytes bytes(held + kGuardBytes, kGuard);
    ItemHandle at{index, 0};
    const uint32_t delivered = Img_ReadItemData(image, &at, bytes.data(), static_cast<uint32_t>(held));
    Expect(delivered == held, "record " + std::to_string(index) + ": Img_ReadItemData delivers " +
                                  std::to_string(delivered) + " of the " + std::to_string(held) + " bytes held");
    bytes.resize(held);
    return bytes;
}

// One read of record `index` at `position` by the library: its count, its
// bytes against the core's from the start (`core`), and nothing written past
// them; with `again`, also against Img_ReadItemData from the same position.
void CheckRead(const VarneloArchive *archive, ImageHandle *image, uint32_t index, const Bytes &core,
               uint64_t position, uint32_t length, bool again) {
    const std::string where =
        "record " + std::to_string(index) + " at " + std::to_string(position) + ", " + std::to_string(length) + ": ";
    const uint64_t held = core.size();
    Bytes got(length + kGuardBytes, kGuard);
    size_t count = 1;
    const int32_t status = varnelo_archive_read(archive, index, position, got.data(), length, &count);
    ++t_reads;
    if (!Expect(status == VARNELO_ARCHIVE_OK, where + "status " + std::to_string(status))) return;
    const uint64_t want = position < held ? std::min<uint64_t>(length, held - position) : 0;
    if (!Expect(count == want, where + "count " + std::to_string(count) + ", expected " + std::to_string(want)))
        return;
    Expect(std::all_of(got.begin() + static_cast<ptrdiff_t>(count), got.end(), [](uint8_t v) { return v == kGuard; }),
           where + "the buffer written past the " + std::to_string(count) + " bytes read");
    if (count > 0)
        Expect(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(count),
                          core.begin() + static_cast<ptrdiff_t>(position)),
               where + "other bytes than Img_ReadItemData's from the start");
    if (!again || position > UINT32_MAX) return; // no item handle reaches past 2^32, nor is anything held there
    ItemHandle at{index, static_cast<uint32_t>(position)};
    Bytes same(length + kGuardBytes, kGuard);
    const uint32_t delivered = Img_ReadItemData(image, &at, same.data(), length);
    if (!Expect(delivered >= count, where + "Img_ReadItemData delivers " + std::to_string(delivered) +
                                        ", fewer than the library's " + std::to_string(count)))
        return;
    Expect(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(count), same.begin()),
           where + "other bytes than Img_ReadItemData's from the same position");
}

// Reads of record `index`: two passes from the start in the input's aligned
// and odd steps, reads that end on either side of every block edge near a
// position the input steers, at and past the end, and past 2^32. The passes
// and one read at each steered position are also held against
// Img_ReadItemData from the same position (each of its calls takes a staging
// block, so not every read is).
void CheckReads(const VarneloArchive *archive, ImageHandle *image, uint32_t index, uint64_t held, uint8_t flags,
                uint64_t seed) {
    const Bytes core = CoreBytes(image, index, held);
    for (const uint32_t step : {kAlignedSteps[(flags >> 1) & 7], kOddSteps[flags >> 4]}) {
        uint64_t position = 0;
        for (int call = 0; call < kCallsPerPass && t_failure.empty(); ++call) {
            CheckRead(archive, image, index, core, position, step, true);
            position += step;
        }
    }
    const uint64_t around = held > 0 ? Mix(seed) % (held + 32) : 0;
    for (uint64_t start = around > 17 ? around - 17 : 0; start <= around + 17 && t_failure.empty(); start += 5)
        for (const uint32_t length : {1u, 15u, 16u, 17u, 31u, 33u, 47u, 100u})
            CheckRead(archive, image, index, core, start, length, length == 33);
    for (const uint64_t position : {held, held + 1, held + 16, uint64_t{UINT32_MAX} + 7})
        CheckRead(archive, image, index, core, position, 64, false);
}

// Bad arguments, each refused with its status and no count.
void CheckRefusedCalls(const VarneloArchive *archive, uint32_t records) {
    uint8_t byte = kGuard;
    size_t count = 1;
    Expect(varnelo_archive_read(archive, records, 0, &byte, 1, &count) == VARNELO_ARCHIVE_E_RANGE && count == 0,
           "a read of the record past the count");
    if (records == 0) return;
    count = 1;
    Expect(varnelo_archive_read(archive, 0, UINT64_MAX - 1, &byte, 2, &count) == VARNELO_ARCHIVE_E_RANGE && count == 0,
           "a read whose range wraps");
    count = 1;
    Expect(varnelo_archive_read(archive, 0, 0, nullptr, 1, &count) == VARNELO_ARCHIVE_E_ARGUMENT && count == 0,
           "a read into no buffer");
    Expect(varnelo_archive_read(archive, 0, 0, &byte, 1, nullptr) == VARNELO_ARCHIVE_E_ARGUMENT, "a read with no count");
    Expect(byte == kGuard, "a refused read wrote to the buffer");
    VarneloRecord record;
    Expect(varnelo_archive_record(archive, records, &record) == VARNELO_ARCHIVE_E_RANGE, "the record past the count");
}

// Everything about an archive that both the library and Img_Open opened.
void CheckOpen(const VarneloArchive *archive, ImageHandle *image, const Bytes &file, uint8_t flags, uint64_t seed) {
    const uint32_t n = varnelo::container::ItemCount(*image);
    VarneloArchiveInfo info;
    if (!Expect(varnelo_archive_info(archive, &info) == VARNELO_ARCHIVE_OK, "info")) return;
    Expect(info.enciphered == image->encrypted, "the form");
    Expect(info.itemcount == n, "the item count");
    Expect(info.itemoffset == Le32(image->header + 60), "the table offset");
    Expect(info.filesize == file.size(), "the file size");
    Expect(std::memcmp(info.header, image->header, sizeof info.header) == 0, "the header in plain form");
    if (!t_failure.empty()) return;

    // The model of the core's table, and its names.
    const std::vector<Model> model = ModelOf(image, file.size());
    std::vector<std::pair<const uint8_t *, const uint8_t *>> tags;
    for (uint32_t i = 0; i < n; ++i) {
        const uint8_t *record = varnelo::container::Record(*image, i);
        tags.emplace_back(record + 8, record + 16);
    }
    const std::vector<std::string> names = varnelo::testing::ModelFileNames(tags);
    Bytes buffer(kCheckStep);

    for (uint32_t i = 0; i < n && t_failure.empty(); ++i) {
        const std::string which = "record " + std::to_string(i) + ": ";
        const Model &c = model[i];
        VarneloRecord r;
        if (!Expect(varnelo_archive_record(archive, i, &r) == VARNELO_ARCHIVE_OK, which + "not given")) return;
        uint8_t bytes[1024];
        Expect(varnelo_archive_record_bytes(archive, i, bytes) == VARNELO_ARCHIVE_OK &&
                   std::memcmp(bytes, varnelo::container::Record(*image, i), sizeof bytes) == 0,
               which + "its plain bytes");
        Expect(std::memcmp(r.maintype, tags[i].first, 8) == 0 && std::memcmp(r.subtype, tags[i].second, 16) == 0,
               which + "its tags");
        Expect(r.storelen == c.storelen && r.filelen == c.filelen && r.offset == c.offset,
               which + "storelen, filelen or offset");
        Expect(r.found == c.found, which + "found " + std::to_string(r.found) + ", the model " +
                                       std::to_string(c.found));
        Expect(r.held == c.held, which + "held " + std::to_string(r.held) + ", the model " + std::to_string(c.held));
        Expect(r.check == c.check, which + "check " + std::to_string(r.check) + ", the model " + std::to_string(c.check));
        if (i < kRecordsRead) {
            const uint64_t whole = CoreWholeRead(image, i, &buffer);
            Expect(whole == r.held, which + "held " + std::to_string(r.held) + ", a whole read through " +
                                        "Img_ReadItemData " + std::to_string(whole));
        }
        Expect(r.reserved == 0, which + "reserved field");

        // Lookups: its own tags, and the "VIDEZOR " rule with its subtype.
        static const uint8_t kMainOnly[8] = {'V', 'I', 'D', 'E', 'Z', 'O', 'R', ' '};
        for (const uint8_t *main : {static_cast<const uint8_t *>(r.maintype), kMainOnly}) {
            uint32_t found = UINT32_MAX;
            const int32_t status = varnelo_archive_find(archive, main, r.subtype, &found);
            const int64_t want = CoreFind(image, main, r.subtype);
            Expect(want < 0 ? status == VARNELO_ARCHIVE_E_NOT_FOUND : status == VARNELO_ARCHIVE_OK && found == want,
                   which + "a lookup finds " + (status == VARNELO_ARCHIVE_OK ? std::to_string(found) : "nothing") +
                       ", Img_OpenItem " + std::to_string(want));
        }

        // The file name, and a buffer one byte too small for it.
        char name[128];
        size_t length = 0;
        if (Expect(varnelo_archive_file_name(archive, i, name, sizeof name, &length) == VARNELO_ARCHIVE_OK,
                   which + "no file name")) {
            Expect(std::string(name, length) == names[i] && name[length] == '\0',
                   which + "file name '" + std::string(name, length) + "', the model's '" + names[i] + "'");
            size_t again = 0;
            Expect(varnelo_archive_file_name(archive, i, name, length, &again) == VARNELO_ARCHIVE_E_BUFFER &&
                       again == length && name[0] == '\0',
                   which + "a file name buffer one byte short");
        }
        if (i < kRecordsRead) CheckReads(archive, image, i, r.held, flags, seed + i);
    }
    CheckRefusedCalls(archive, n);
}

// Opens the bytes again with each of the open's allocations failing in turn:
// every one is refused as out of memory and leaves nothing behind.
void CheckOpenOutOfMemory(const Bytes &file) {
    Faults::Reset();
    VarneloArchive *archive = nullptr;
    const int32_t status = varnelo_archive_open_memory(file.data(), file.size(), &archive, nullptr);
    const uint64_t allocations = Faults::Calls(Op::Alloc);
    varnelo_archive_close(archive);
    if (status != VARNELO_ARCHIVE_OK) return;
    for (uint64_t nth = 1; nth <= allocations && t_failure.empty(); ++nth) {
        Faults::Reset();
        Faults::Fail(Op::Alloc, nth);
        VarneloOpenDetail detail;
        const int32_t failed = varnelo_archive_open_memory(file.data(), file.size(), &archive, &detail);
        Faults::Reset();
        Expect(failed == VARNELO_ARCHIVE_E_NO_MEMORY && archive == nullptr,
               "an open whose allocation " + std::to_string(nth) + " fails gives status " + std::to_string(failed));
        varnelo_archive_close(archive);
    }
}

} // namespace

namespace varnelo::fuzzing {

Outcome DriveArchive(const uint8_t *data, size_t size) {
    t_failure.clear();
    t_reads = 0;
    Outcome out;
    const int64_t allocations = Faults::LiveAllocations();
    const int64_t files = Faults::OpenFiles();
    const Bytes file = ContainerFile(data, size);
    testing::MemoryFiles::Serve(kPath, file.data(), file.size());
    ImageHandle *image = Img_Open(kPath);
    VarneloArchive *archive = nullptr;
    VarneloOpenDetail detail;
    std::memset(&detail, 0xFF, sizeof detail);
    const int32_t status = varnelo_archive_open_memory(file.data(), file.size(), &archive, &detail);
    out.opened = archive != nullptr;
    if (Expect((status == VARNELO_ARCHIVE_OK) == out.opened, "status " + std::to_string(status) + " and the handle") &&
        Expect(out.opened == (image != nullptr), out.opened ? "opened what Img_Open refused" : "refused what Img_Open opened")) {
        if (out.opened) {
            out.items = varnelo::container::ItemCount(*image);
            CheckOpen(archive, image, file, size > 0 ? data[0] : 0, size >= 5 ? Le32(data + 1) ^ size : size);
        } else {
            CheckRefusal(status, detail, file);
        }
    }
    varnelo_archive_close(archive);
    Img_Close(image);
    testing::MemoryFiles::Unserve(kPath);
    if (t_failure.empty()) CheckOpenOutOfMemory(file);
    Expect(Faults::LiveAllocations() == allocations,
           std::to_string(Faults::LiveAllocations() - allocations) + " allocations outstanding");
    Expect(Faults::OpenFiles() == files, std::to_string(Faults::OpenFiles() - files) + " files open");
    out.reads = t_reads;
    out.clean = t_failure.empty();
    out.failure = t_failure;
    return out;
}

} // namespace varnelo::fuzzing
