// Writes image containers, plain or enciphered, from a short description, for
// the reader's tests. The layout:
//
//   header      80 bytes at 0: "IMAGEWTY", itemcount (u32 LE) at 56,
//               itemoffset (u32 LE) at 60, everything else zero unless set
//   item table  one 1024-byte record per added item, from itemoffset on:
//               maintype at 8 (8 bytes), subtype at 16 (16 bytes),
//               storelen at 36, filelen at 40, offset at 44
//   item data   storelen bytes from the item's offset on
//
// Enciphered, every region is a run of independent RC6 blocks counted from
// the region's own start (header under key 0, table under key 1, item data
// under key 2), and an item holds every block that contains any of its first
// storelen bytes, whole.
//
// Regions are written header first, then the table, then the items in index
// order; where explicit offsets make regions overlap, the later one wins.
// Gaps between regions are zero bytes.
//
// The builder writes the format's sizes, field offsets and cipher layout
// itself, on purpose: the containers it makes are an independent statement
// of the format that the reader, the library and the tools are tested
// against, so it takes none of the library's constants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace varnelo::testing {

inline constexpr size_t kHeaderBytes = 80;
inline constexpr size_t kRecordBytes = 1024;
inline constexpr char kMagic[] = "IMAGEWTY"; // 8 bytes, stored without the NUL

struct ItemDesc {
    std::string maintype; // raw bytes, NUL-padded to 8 if shorter
    std::string subtype;  // raw bytes, NUL-padded to 16 if shorter
    std::vector<uint8_t> data;
    std::optional<uint32_t> offset;   // default: after everything laid out before it
    std::optional<uint32_t> storelen; // default: data.size()
    std::optional<uint32_t> filelen;  // default: data.size()
    bool store = true;                // false: write the record only, no bytes at offset
};

// Where an item ended up and what its record says.
struct PlacedItem {
    uint32_t offset;
    uint32_t storelen;
    uint32_t filelen;
};

class ContainerBuilder {
  public:
    explicit ContainerBuilder(bool enciphered);

    ContainerBuilder &table_at(uint32_t itemoffset);  // default 80
    ContainerBuilder &item_count(uint32_t n);         // the header's itemcount; default: items added
    ContainerBuilder &align_items(uint32_t boundary); // for default offsets; default 1 (packed)
    ContainerBuilder &header_byte(size_t at, uint8_t v);                     // applied last
    ContainerBuilder &record_byte(size_t index, size_t at, uint8_t v);      // applied last

    // Adds an item and returns its record index. Throws std::invalid_argument
    // for a tag longer than its field.
    size_t add(ItemDesc item);

    // The byte that fills an item's stored bytes (and the rest of its last
    // block) past the end of its data: a pattern over the position p within
    // the item, so that misplaced or over-long reads show.
    static uint8_t Filler(uint64_t p);

    bool enciphered() const { return enciphered_; }
    uint32_t itemcount() const;
    PlacedItem placed(size_t index) const;

    // The item's bytes from its offset on, as the reader must see them after
    // deciphering: `len` bytes (default storelen, or up to its last block).
    std::vector<uint8_t> stored(size_t index) const;
    std::vector<uint8_t> stored(size_t index, size_t len) const;

    // The 80-byte header in plain form.
    std::vector<uint8_t> plain_header() const;
    // The table in plain form: itemcount records, or all the records added
    // when itemcount is larger (the file holds no more).
    std::vector<uint8_t> plain_table() const;
    // The whole file. Throws std::length_error beyond 256 MiB.
    std::vector<uint8_t> bytes() const;
    // Writes bytes() to `path`; throws std::runtime_error when it cannot.
    void write(const std::string &path) const;

  private:
    std::vector<PlacedItem> layout() const;
    std::vector<uint8_t> record(size_t index, const PlacedItem &at) const;

    bool enciphered_;
    uint32_t itemoffset_ = kHeaderBytes;
    std::optional<uint32_t> itemcount_;
    uint32_t align_ = 1;
    std::vector<std::pair<size_t, uint8_t>> header_bytes_;
    std::vector<std::pair<std::pair<size_t, size_t>, uint8_t>> record_bytes_;
    std::vector<ItemDesc> items_;
};

// A fresh directory under the system's temporary directory, removed with
// everything in it by the destructor.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::filesystem::path &path() const { return path_; }
    // The full path of `name` inside the directory, as a narrow string.
    std::string file(const std::string &name) const;

  private:
    std::filesystem::path path_;
};

} // namespace varnelo::testing
