// The containers of builder.h; it restates the format on purpose (see there).
#include "builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>

#include "rc6_encrypt.h"

namespace varnelo::testing {
namespace {

// Collects items and overrides, then turns them into container bytes on demand. The setters and
// add() only record what was asked; layout() works out offsets and lengths from that record afresh
// on each call, so a later setter or add() changes what placed() and bytes() return. bytes()
// builds the header, table and item data in plain form, enciphers them region by region if asked,
// and copies them into one zero-filled buffer, which write() saves. TempDir gives such files a
// directory that lasts as long as the object.
constexpr uint64_t kMaxFileBytes = uint64_t{256} << 20;
constexpr size_t kMainTypeBytes = 8;
constexpr size_t kSubTypeBytes = 16;

void PutU32(std::vector<uint8_t> &buf, size_t at, uint32_t v) {
    for (size_t i = 0; i < 4; ++i) buf[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// Does no length check of its own: add() has already limited both tags to their fields, which
// keeps the copy from running into the next one. A tag of full length is stored without a NUL.
void PutTag(std::vector<uint8_t> &buf, size_t at, const std::string &tag) {
    std::memcpy(buf.data() + at, tag.data(), tag.size()); // the rest is already zero
}

// Works in 64 bits so that a value near the 32-bit limit does not wrap. The boundary must not be
// zero, which align_items() ensures. With a boundary of 16, 17 becomes 32 and 16 stays 16.
uint64_t RoundUp(uint64_t v, uint64_t boundary) { return (v + boundary - 1) / boundary * boundary; }

// Enciphers in place with a fresh encryptor per call, so each region starts anew. Callers pass
// whole 16-byte blocks: an 80-byte header, 1024-byte records, or item data already rounded up.
void Encrypt(int region, std::vector<uint8_t> &buf) {
    Rc6Encryptor(FormatKey(region), kFormatKeyBytes).encrypt_blocks(buf.data(), buf.size());
}

} // namespace

ContainerBuilder::ContainerBuilder(bool enciphered) : enciphered_(enciphered) {}

ContainerBuilder &ContainerBuilder::table_at(uint32_t itemoffset) {
    itemoffset_ = itemoffset;
    return *this;
}

ContainerBuilder &ContainerBuilder::item_count(uint32_t n) {
    itemcount_ = n;
    return *this;
}

ContainerBuilder &ContainerBuilder::align_items(uint32_t boundary) {
    if (boundary == 0) throw std::invalid_argument("align_items: zero boundary");
    align_ = boundary;
    return *this;
}

ContainerBuilder &ContainerBuilder::header_byte(size_t at, uint8_t v) {
    if (at >= kHeaderBytes) throw std::out_of_range("header_byte: past the header");
    header_bytes_.emplace_back(at, v);
    return *this;
}

// The index is not checked here, so a byte can be set for a record that is added later;
// plain_table() and bytes() throw if the record still does not exist by then.
ContainerBuilder &ContainerBuilder::record_byte(size_t index, size_t at, uint8_t v) {
    if (at >= kRecordBytes) throw std::out_of_range("record_byte: past the record");
    record_bytes_.push_back({{index, at}, v});
    return *this;
}

size_t ContainerBuilder::add(ItemDesc item) {
    if (item.maintype.size() > kMainTypeBytes) throw std::invalid_argument("add: maintype longer than 8 bytes");
    if (item.subtype.size() > kSubTypeBytes) throw std::invalid_argument("add: subtype longer than 16 bytes");
    if (item.data.size() > UINT32_MAX) throw std::invalid_argument("add: data longer than 4 GiB");
    items_.push_back(std::move(item));
    return items_.size() - 1;
}

// Mixing in p >> 8 keeps the pattern from repeating every 256 bytes: position 0 gives 0x31,
// position 256 gives 0x30.
uint8_t ContainerBuilder::Filler(uint64_t p) { return static_cast<uint8_t>((p * 0x9Du + 0x31u) ^ (p >> 8)); }

uint32_t ContainerBuilder::itemcount() const {
    return itemcount_.value_or(static_cast<uint32_t>(items_.size()));
}

// Resolves every item's offset and lengths. Default offsets follow the end of
// the header, the table and every stored item before; records that store
// nothing take no room.
std::vector<PlacedItem> ContainerBuilder::layout() const {
    std::vector<PlacedItem> placed;
    // Counts the items really added, not itemcount(), so overriding the header's count does not
    // move the data. With the table at 80 and two items, the data starts at 80 + 2048 = 2128.
    uint64_t end = std::max<uint64_t>(kHeaderBytes, uint64_t{itemoffset_} + items_.size() * kRecordBytes);
    for (const ItemDesc &item : items_) {
        PlacedItem at{};
        at.storelen = item.storelen.value_or(static_cast<uint32_t>(item.data.size()));
        at.filelen = item.filelen.value_or(static_cast<uint32_t>(item.data.size()));
        // Alignment applies to default offsets only; an explicit offset is taken as it is.
        const uint64_t offset = item.offset ? *item.offset : RoundUp(end, align_);
        if (offset > UINT32_MAX) throw std::length_error("layout: item offset past 4 GiB");
        at.offset = static_cast<uint32_t>(offset);
        // The max keeps an explicit low offset from pulling later items back over earlier ones.
        // Enciphered items reserve whole blocks: 200 bytes stored at 2128 end at 2336, not 2328,
        // so a packed neighbour does not overwrite the last block.
        if (item.store) end = std::max(end, offset + (enciphered_ ? RoundUp(at.storelen, 16) : at.storelen));
        placed.push_back(at);
    }
    return placed;
}

PlacedItem ContainerBuilder::placed(size_t index) const { return layout().at(index); }

std::vector<uint8_t> ContainerBuilder::stored(size_t index) const { return stored(index, placed(index).storelen); }

std::vector<uint8_t> ContainerBuilder::stored(size_t index, size_t len) const {
    const std::vector<uint8_t> &data = items_.at(index).data;
    std::vector<uint8_t> out(len);
    for (size_t p = 0; p < len; ++p) out[p] = p < data.size() ? data[p] : Filler(p);
    return out;
}

std::vector<uint8_t> ContainerBuilder::record(size_t index, const PlacedItem &at) const {
    const ItemDesc &item = items_.at(index);
    std::vector<uint8_t> rec(kRecordBytes, 0);
    PutTag(rec, 8, item.maintype);
    PutTag(rec, 16, item.subtype);
    PutU32(rec, 36, at.storelen);
    PutU32(rec, 40, at.filelen);
    PutU32(rec, 44, at.offset);
    // Applied after the fields are written, so an override can replace any of them; for the same
    // byte, the last call wins.
    for (const auto &[where, v] : record_bytes_)
        if (where.first == index) rec[where.second] = v;
    return rec;
}

std::vector<uint8_t> ContainerBuilder::plain_header() const {
    std::vector<uint8_t> h(kHeaderBytes, 0);
    std::memcpy(h.data(), kMagic, 8);
    PutU32(h, 56, itemcount());
    PutU32(h, 60, itemoffset_);
    for (const auto &[at, v] : header_bytes_) h[at] = v;
    return h;
}

std::vector<uint8_t> ContainerBuilder::plain_table() const {
    for (const auto &entry : record_bytes_)
        if (entry.first.first >= items_.size()) throw std::out_of_range("record_byte: no such record");
    const std::vector<PlacedItem> placed = layout();
    // A smaller itemcount cuts the table short here, whereas bytes() still writes a record for
    // every added item.
    const size_t records = std::min<size_t>(itemcount(), items_.size());
    std::vector<uint8_t> table;
    table.reserve(records * kRecordBytes);
    for (size_t i = 0; i < records; ++i) {
        const std::vector<uint8_t> rec = record(i, placed[i]);
        table.insert(table.end(), rec.begin(), rec.end());
    }
    return table;
}

std::vector<uint8_t> ContainerBuilder::bytes() const {
    for (const auto &entry : record_bytes_)
        if (entry.first.first >= items_.size()) throw std::out_of_range("record_byte: no such record");
    const std::vector<PlacedItem> placed = layout();

    std::vector<uint8_t> table;
    for (size_t i = 0; i < items_.size(); ++i) {
        const std::vector<uint8_t> rec = record(i, placed[i]);
        table.insert(table.end(), rec.begin(), rec.end());
    }

    uint64_t size = kHeaderBytes;
    if (!table.empty()) size = std::max(size, uint64_t{itemoffset_} + table.size());
    std::vector<std::vector<uint8_t>> data(items_.size());
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!items_[i].store) continue;
        const uint32_t len = placed[i].storelen;
        // The last block is completed with Filler bytes before enciphering, so deciphering it
        // shows the pattern and not zeros.
        data[i] = stored(i, enciphered_ ? RoundUp(len, 16) : len);
        size = std::max(size, placed[i].offset + uint64_t{data[i].size()});
    }
    // Checked before the file buffer is allocated: a tiny item at an offset of 3 GiB would
    // otherwise demand a buffer of that size.
    if (size > kMaxFileBytes) throw std::length_error("bytes: container larger than 256 MiB");

    std::vector<uint8_t> header = plain_header();
    // Enciphering comes before the copying, so where regions overlap, the later one replaces bytes
    // that are already enciphered.
    if (enciphered_) {
        Encrypt(kHeaderRegion, header);
        Encrypt(kItemTableRegion, table);
        for (auto &d : data) Encrypt(kItemDataRegion, d);
    }

    std::vector<uint8_t> file(static_cast<size_t>(size), 0);
    std::copy(header.begin(), header.end(), file.begin());
    std::copy(table.begin(), table.end(), file.begin() + itemoffset_);
    for (size_t i = 0; i < items_.size(); ++i)
        std::copy(data[i].begin(), data[i].end(), file.begin() + placed[i].offset);
    return file;
}

void ContainerBuilder::write(const std::string &path) const {
    const std::vector<uint8_t> file = bytes();
    std::ofstream out(std::filesystem::path(path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    // Closing flushes what is still buffered, so the check after it also catches a write that
    // fails only then.
    out.close();
    if (!out) throw std::runtime_error("write: cannot write " + path);
}

// Creates a directory with a random name; throws std::runtime_error when no
// name can be had after a few tries.
TempDir::TempDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device rd;
    for (int attempt = 0; attempt < 16; ++attempt) {
        const std::filesystem::path candidate =
            base / ("varnelo-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        // Returns false when the directory already exists, which leads to another name; other
        // errors throw from here.
        if (std::filesystem::create_directory(candidate)) {
            path_ = candidate;
            return;
        }
    }
    throw std::runtime_error("TempDir: cannot create a directory in " + base.string());
}

// The error_code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::file(const std::string &name) const { return (path_ / name).string(); }

} // namespace varnelo::testing
