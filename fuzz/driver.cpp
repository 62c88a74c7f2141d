// The shared fuzz driver: a model of the reader's documented behaviour,
// computed from the file's bytes alone, and a run of the real reader that is
// compared with it call by call.
//
// The model writes the format's sizes, field offsets and the main-type-alone
// lookup rule ("VIDEZOR ") itself, on purpose: it is an independent statement
// of the format that the reader is held against, not a user of its constants.
#include "driver.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <sstream>

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"
#include "support/fault.h"
#include "support/rc6_encrypt.h"

namespace varnelo::fuzzing {
namespace {

using testing::Faults;
using Bytes = std::vector<uint8_t>;

constexpr size_t kHeader = 80;
constexpr size_t kRecord = 1024;
constexpr uint64_t kCountLimit = uint64_t{1} << 22;
constexpr char kSignature[] = "IMAGEWTY";
constexpr char kMainTypeOnly[] = "VIDEZOR ";

constexpr uint32_t kAlignedSteps[8] = {16, 32, 48, 64, 256, 1024, 4096, 65536};
constexpr uint32_t kOddSteps[16] = {1, 3, 5, 7, 9, 11, 13, 15, 17, 23, 31, 33, 101, 255, 1001, 4097};
constexpr int kCallsPerPass = 8;   // reads per item and pass, so that one input stays fast
constexpr size_t kItemsRead = 16;  // distinct items read per input: every one found
constexpr size_t kRecordTags = 4;  // records whose own tags are looked up (plus the last)
constexpr size_t kGuardBytes = 64; // checked past the end of every read buffer
constexpr uint8_t kGuard = 0xA5;
constexpr char kMemoryPath[] = "memory:container.img"; // served by the test platform layer

uint32_t Le32(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The format keys' schedules, from the test side's own key schedule.
const testing::Rc6Encryptor &Key(int region) {
    static const testing::Rc6Encryptor keys[3] = {
        testing::Rc6Encryptor(testing::FormatKey(0), testing::kFormatKeyBytes),
        testing::Rc6Encryptor(testing::FormatKey(1), testing::kFormatKeyBytes),
        testing::Rc6Encryptor(testing::FormatKey(2), testing::kFormatKeyBytes),
    };
    return keys[region];
}

uint32_t Rotl(uint32_t x, uint32_t n) {
    n &= 31;
    return n == 0 ? x : (x << n) | (x >> (32 - n));
}
uint32_t Rotr(uint32_t x, uint32_t n) {
    n &= 31;
    return n == 0 ? x : (x >> n) | (x << (32 - n));
}

// RC6-32/20 decryption of one block under region `region`'s key, written out
// here so that the model shares no cipher code with the library.
void Decipher(int region, const uint8_t *in, uint8_t *out) {
    const auto &s = Key(region).schedule();
    uint32_t a = Le32(in), b = Le32(in + 4), c = Le32(in + 8), d = Le32(in + 12);
    c -= s[43];
    a -= s[42];
    for (int i = 20; i >= 1; --i) {
        const uint32_t last = d;
        d = c;
        c = b;
        b = a;
        a = last;
        const uint32_t u = Rotl(d * (2 * d + 1), 5);
        const uint32_t t = Rotl(b * (2 * b + 1), 5);
        c = Rotr(c - s[2 * static_cast<size_t>(i) + 1], t) ^ u;
        a = Rotr(a - s[2 * static_cast<size_t>(i)], u) ^ t;
    }
    d -= s[1];
    b -= s[0];
    const uint32_t words[4] = {a, b, c, d};
    for (int w = 0; w < 4; ++w)
        for (int k = 0; k < 4; ++k) out[4 * w + k] = static_cast<uint8_t>(words[w] >> (8 * k));
}

// Enciphers the whole blocks at `start` + 16k (k below `blocks`) that lie
// inside `plain`, from `plain` into `file`.
void EncipherRun(int region, const Bytes &plain, Bytes &file, uint64_t start, uint64_t blocks) {
    for (uint64_t k = 0; k < blocks; ++k) {
        const uint64_t at = start + 16 * k;
        if (at + 16 > plain.size()) break;
        Key(region).encrypt_block(plain.data() + at, file.data() + at);
    }
}

// What the reader must make of a file: whether it opens and, if so, the
// header and item table in plain form.
struct Model {
    const Bytes *file = nullptr;
    bool opens = false;
    bool encrypted = false;
    uint8_t header[kHeader] = {};
    uint32_t count = 0;
    Bytes table;

    const uint8_t *record(uint32_t i) const { return table.data() + uint64_t{i} * kRecord; }
};

// Returns the model of `file`: `opens` false for a file shorter than the
// header, without the signature (plain or deciphered), with too many records
// or with a table that runs past its end; otherwise the plain header and table.
Model Predict(const Bytes &file) {
    Model m;
    m.file = &file;
    if (file.size() < kHeader) return m;
    if (std::memcmp(file.data(), kSignature, 8) == 0) {
        std::memcpy(m.header, file.data(), kHeader);
    } else {
        m.encrypted = true;
        for (size_t at = 0; at < kHeader; at += 16) Decipher(0, file.data() + at, m.header + at);
    }
    if (std::memcmp(m.header, kSignature, 8) != 0) return m;
    m.count = Le32(m.header + 56);
    const uint64_t offset = Le32(m.header + 60);
    if (m.count >= kCountLimit) return m;
    const uint64_t size = uint64_t{m.count} * kRecord;
    if (size > 0 && offset + size > file.size()) return m;
    m.table.assign(file.begin() + static_cast<ptrdiff_t>(size > 0 ? offset : 0),
                   file.begin() + static_cast<ptrdiff_t>(size > 0 ? offset + size : 0));
    if (m.encrypted)
        for (size_t at = 0; at < m.table.size(); at += 16) Decipher(1, m.table.data() + at, m.table.data() + at);
    m.opens = true;
    return m;
}

// Index of the first record that the reader's lookup must find, or -1.
int64_t Find(const Model &m, const char *maintype, const char *subtype) {
    const bool mainonly = std::memcmp(maintype, kMainTypeOnly, 8) == 0;
    for (uint32_t i = 0; i < m.count; ++i) {
        const uint8_t *r = m.record(i);
        if (std::memcmp(r + 8, maintype, 8) != 0) continue;
        if (mainonly || std::memcmp(r + 16, subtype, 16) == 0) return i;
    }
    return -1;
}

// One read as the reader must do it: the bytes it may and must place at the
// start of the buffer, and the count it returns.
struct Expected {
    Bytes placed;
    uint32_t count = 0;
};

Expected ExpectRead(const Model &m, uint32_t index, uint32_t pos, uint32_t length) {
    Expected x;
    const uint8_t *r = m.record(index);
    const uint32_t storelen = Le32(r + 36), filelen = Le32(r + 40);
    const uint64_t offset = Le32(r + 44);
    if (pos >= filelen) return x;
    const uint32_t n = pos < storelen ? std::min(length, storelen - pos) : 0;
    const Bytes &f = *m.file;
    const uint64_t start = offset + pos;
    const uint64_t avail = start < f.size() ? f.size() - start : 0; // bytes from offset + pos on

    uint64_t placed;
    if (!m.encrypted) {
        placed = std::min<uint64_t>(n, avail);
    } else if (pos % 16 == 0) {
        placed = std::min<uint64_t>(n, avail / 16 * 16); // only whole blocks arrive
    } else {
        const uint64_t r16 = pos % 16;
        const uint64_t blocks = (avail + r16) / 16; // whole blocks from the one holding pos
        placed = blocks == 0 ? 0 : std::min<uint64_t>(n, blocks * 16 - r16);
    }
    x.placed.resize(placed);
    if (!m.encrypted) {
        std::copy_n(f.begin() + static_cast<ptrdiff_t>(start), placed, x.placed.begin());
    } else {
        uint8_t plain[16];
        uint64_t block = UINT64_MAX;
        for (uint64_t j = 0; j < placed; ++j) {
            const uint64_t p = pos + j;
            if (p / 16 != block) {
                block = p / 16;
                Decipher(2, f.data() + offset + 16 * block, plain);
            }
            x.placed[j] = plain[p % 16];
        }
    }
    x.count = static_cast<uint32_t>(std::min<uint64_t>(placed, filelen - pos));
    return x;
}

// Records the first failed check with its context; returns the check's value.
class Checker {
public:
    explicit Checker(Outcome &out) : out_(out) {}
    bool operator()(bool ok, const std::string &what) {
        if (!ok && out_.clean) {
            out_.clean = false;
            out_.failure = what;
        }
        return ok;
    }

private:
    Outcome &out_;
};

struct Tags {
    char main[9] = {};
    char sub[17] = {};
    Tags(const void *m, const void *s) {
        std::memcpy(main, m, 8);
        std::memcpy(sub, s, 16);
    }
};

// Reads item `index` through `item` with `step`-byte reads (a 0-byte read
// second), comparing every call with the model. Stops at the first call that
// delivers nothing or at the first disagreement.
void ReadPass(const Model &m, ImageHandle *image, ItemHandle *item, uint32_t step, Outcome &out, Checker &check) {
    const uint32_t index = item->index;
    uint32_t pos = 0;
    Bytes buffer;
    for (int call = 0; call < kCallsPerPass; ++call) {
        const uint32_t length = call == 1 ? 0 : step;
        buffer.assign(length + kGuardBytes, kGuard);
        const Expected x = ExpectRead(m, index, pos, length);
        const uint32_t got = Img_ReadItemData(image, item, buffer.data(), length);
        ++out.reads;

        std::ostringstream where;
        where << "item " << index << " pos " << pos << " length " << length << ": ";
        if (!check(got == x.count, where.str() + "count " + std::to_string(got) + ", expected " +
                                       std::to_string(x.count)))
            return;
        if (!check(std::equal(x.placed.begin(), x.placed.end(), buffer.begin()), where.str() + "wrong bytes"))
            return;
        const auto past = buffer.begin() + static_cast<ptrdiff_t>(x.placed.size());
        if (!check(std::all_of(past, buffer.end(), [](uint8_t v) { return v == kGuard; }),
                   where.str() + "buffer written past the " + std::to_string(x.placed.size()) + " bytes placed"))
            return;
        pos += got;
        if (!check(item->pos == pos, where.str() + "position " + std::to_string(item->pos)))
            return;
        if (got == 0 && length != 0) return;
    }
}

// Lookups, reads and closes on an open image.
void Exercise(const Model &m, ImageHandle *image, uint8_t flags, Outcome &out, Checker &check) {
    if (!check(image->encrypted == (m.encrypted ? 1u : 0u), "encrypted flag")) return;
    if (!check(std::memcmp(image->header, m.header, kHeader) == 0, "header in plain form")) return;
    if (!check(m.table.empty() || std::memcmp(image->itemtable, m.table.data(), m.table.size()) == 0,
               "item table in plain form"))
        return;

    static const uint8_t zeros[16] = {};
    std::vector<Tags> lookups = {
        Tags(zeros, zeros),
        Tags(kSignature, zeros),
        Tags(kMainTypeOnly, zeros),
        Tags("VIDEZOR", zeros), // the seven letters and a NUL: an ordinary request
    };
    for (uint32_t i = 0; i < m.count && i < kRecordTags; ++i) {
        lookups.emplace_back(m.record(i) + 8, m.record(i) + 16);
        lookups.emplace_back(kMainTypeOnly, m.record(i) + 16);
    }
    if (m.count > kRecordTags) lookups.emplace_back(m.record(m.count - 1) + 8, m.record(m.count - 1) + 16);

    std::vector<uint32_t> read;
    for (const Tags &t : lookups) {
        const int64_t want = Find(m, t.main, t.sub);
        ItemHandle *item = Img_OpenItem(image, t.main, t.sub);
        if (!check((item != nullptr) == (want >= 0), "lookup found " + std::to_string(item != nullptr) +
                                                         ", expected record " + std::to_string(want))) {
            Img_CloseItem(image, item);
            return;
        }
        if (item == nullptr) continue;
        const bool right = check(item->index == want && item->pos == 0,
                                 "lookup gave record " + std::to_string(item->index) + ", expected " +
                                     std::to_string(want));
        const uint32_t index = item->index;
        if (right && std::find(read.begin(), read.end(), index) == read.end() && read.size() < kItemsRead) {
            read.push_back(index);
            check(Img_GetItemSize(image, item) == Le32(m.record(index) + 40), "item size");
            ReadPass(m, image, item, kAlignedSteps[(flags >> 1) & 7], out, check);
            ItemHandle *again = Img_OpenItem(image, t.main, t.sub);
            if (check(again != nullptr, "second lookup")) {
                ReadPass(m, image, again, kOddSteps[flags >> 4], out, check);
                check(Img_CloseItem(image, again) == 0, "close item");
            }
        }
        check(Img_CloseItem(image, item) == 0, "close item");
        if (!out.clean) return;
    }
    out.items = static_cast<uint32_t>(read.size());

    // A handle from another image, whose index lies outside this table.
    ItemHandle foreign{m.count, 0};
    uint8_t byte = kGuard;
    check(Img_GetItemSize(image, &foreign) == 0, "size of a foreign item");
    check(Img_ReadItemData(image, &foreign, &byte, 1) == 0 && foreign.pos == 0 && byte == kGuard,
          "read of a foreign item");
}

// Returns true once `bytes` are the whole content of the file at `path`.
bool WriteFile(const std::string &path, const Bytes &bytes) {
    FILE *f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

Bytes ContainerFile(const uint8_t *data, size_t size) {
    if (size == 0) return {};
    const Bytes plain(data + 1, data + size);
    Bytes file = plain;
    if ((data[0] & kEncipherFlag) == 0 || plain.size() < kHeader) return file;

    // Lowest precedence first: item data, then the table, then the header.
    const uint64_t count = Le32(plain.data() + 56), offset = Le32(plain.data() + 60);
    for (uint64_t i = 0; i < count && offset + kRecord * (i + 1) <= plain.size(); ++i) {
        const uint8_t *r = plain.data() + offset + kRecord * i;
        EncipherRun(2, plain, file, Le32(r + 44), (uint64_t{Le32(r + 36)} + 15) / 16);
    }
    EncipherRun(1, plain, file, offset, count * (kRecord / 16));
    EncipherRun(0, plain, file, 0, kHeader / 16);
    return file;
}

PlainContainer PlainForm(const Bytes &file) {
    Model m = Predict(file);
    PlainContainer plain;
    plain.opens = m.opens;
    plain.enciphered = m.encrypted;
    if (!m.opens) return plain;
    plain.count = m.count;
    plain.table = std::move(m.table);
    return plain;
}

Outcome Drive(const uint8_t *data, size_t size, const std::string &path) {
    Outcome out;
    Checker check(out);
    const int64_t allocations = Faults::LiveAllocations();
    const int64_t files = Faults::OpenFiles();

    const Bytes file = ContainerFile(data, size);
    const std::string where = path.empty() ? kMemoryPath : path;
    if (path.empty()) {
        testing::MemoryFiles::Serve(where, file.data(), file.size());
    } else if (!check(WriteFile(path, file), "cannot write " + path)) {
        return out;
    }
    const Model m = Predict(file);

    ImageHandle *image = Img_Open(where.c_str());
    out.opened = image != nullptr;
    if (check(out.opened == m.opens, out.opened ? "opened, expected a failure" : "failed to open") && image)
        Exercise(m, image, size > 0 ? data[0] : 0, out, check);
    Img_Close(image);

    check(Faults::LiveAllocations() == allocations,
          std::to_string(Faults::LiveAllocations() - allocations) + " allocations outstanding");
    check(Faults::OpenFiles() == files, std::to_string(Faults::OpenFiles() - files) + " files open");
    if (path.empty()) testing::MemoryFiles::Unserve(where);
    return out;
}

ReaderView ReadThroughReader(const Bytes &file, const std::vector<RecordTags> &tags, const std::string &name) {
    ReaderView view;
    testing::MemoryFiles::Serve(name, file.data(), file.size());
    ImageHandle *image = Img_Open(name.c_str());
    view.opened = image != nullptr;
    if (image != nullptr) {
        // No read places more than the file holds, so a buffer of its size
        // (and one block) asks for all that a call can give.
        Bytes buffer(file.size() + 16);
        view.items.resize(tags.size());
        for (size_t i = 0; i < tags.size(); ++i) {
            ReaderItem &r = view.items[i];
            const Tags t(tags[i].maintype, tags[i].subtype);
            ItemHandle *item = Img_OpenItem(image, t.main, t.sub);
            if (item == nullptr) continue;
            r.found = item->index;
            r.size = Img_GetItemSize(image, item);
            for (uint64_t total = 0; total < r.size;) {
                const uint32_t ask = static_cast<uint32_t>(std::min<uint64_t>(r.size - total, buffer.size()));
                const uint32_t got = Img_ReadItemData(image, item, buffer.data(), ask);
                r.counts.push_back(got);
                if (got == 0 || got > ask) break;
                r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + got);
                total += got;
            }
            Img_CloseItem(image, item);
        }
    }
    Img_Close(image);
    testing::MemoryFiles::Unserve(name);
    return view;
}

} // namespace varnelo::fuzzing
