/*
 * Builds the container files to be timed and the plaintext they must give back. Each container
 * function makes its file on the first call for a key and keeps the path in a static map, whose
 * elements do not move, so returned references stay valid; the maps have no lock. MakeRecords has
 * ContainerBuilder write the table, then streams the data in itself and reads the last record back
 * through the linked reader. FillPlain depends on the position alone, so writer and checker agree
 * without sharing a buffer.
 */
#include "fixture.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "support/builder.h"
#include "support/rc6_encrypt.h"

namespace varnelo::bench {
namespace {

using testing::ContainerBuilder;
using testing::ItemDesc;

// MakeRecords writes whole chunks, so records * bytes must be a multiple of this: 16 chunks for
// the big item, 32 for the span.
constexpr size_t kWriteChunk = size_t{16} << 20;

// Every step can be undone, so different inputs give different words, and an aligned word from the
// wrong place cannot match the expected one.
uint64_t SplitMix(uint64_t x) {
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9u;
    x = (x ^ (x >> 27)) * 0x94D049BB133111EBu;
    return x ^ (x >> 31);
}

// One folder serves the whole process, so file names must differ by form and, for tables, by
// count.
testing::TempDir &Folder() {
    static testing::TempDir folder;
    return folder;
}

// Pushes a freshly written file to the disk, so that its write-back does not
// run while something is being timed. Nothing to do under Windows, where the
// harness times whatever the system does.
void Settle(const std::string &path) {
#if !defined(_WIN32)
    // fsync works on the file, not on what this descriptor wrote, so opening it read-only is
    // enough. Failure is ignored: it can disturb timings, not data.
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
#else
    (void)path;
#endif
}

// Reads record `index` back through the reader in 10 MiB steps. Returns
// true when it holds `bytes` bytes, every one matching FillPlain from
// `position` on.
bool ReadsBack(const std::string &path, uint32_t index, uint64_t position, uint32_t bytes) {
    const ImageOps &ops = Ops();
    ImageHandle *image = ops.Img_Open(path.c_str());
    if (image == nullptr) return false;
    const std::string sub = SubType(index);
    ItemHandle *item = ops.Img_OpenItem(image, kMainType, sub.c_str());
    // The null test comes first, so the size is asked only of an item that opened; a wrong size
    // skips the reads.
    bool good = item != nullptr && ops.Img_GetItemSize(image, item) == bytes;
    std::vector<uint8_t> got(kStagingBytes), want(kStagingBytes);
    for (uint32_t done = 0; good && done < bytes; done += kStagingBytes) {
        const uint32_t n = std::min(kStagingBytes, bytes - done);
        good = ops.Img_ReadItemData(image, item, got.data(), n) == n;
        FillPlain(position + done, want.data(), n);
        good = good && std::memcmp(got.data(), want.data(), n) == 0;
    }
    if (item != nullptr) ops.Img_CloseItem(image, item);
    ops.Img_Close(image);
    return good;
}

// Writes a container of `records` records of `bytes` bytes each, one after
// the other from `offset` (past the table), their data FillPlain's sequence
// (enciphered block by block when asked), and checks its last record through
// the reader.
std::string MakeRecords(const std::string &name, bool enciphered, uint32_t records, uint32_t bytes, uint32_t offset) {
    const std::string path = Folder().file(name);
    ContainerBuilder builder(enciphered);
    for (uint32_t i = 0; i < records; ++i) {
        ItemDesc item;
        item.maintype = kMainType;
        item.subtype = SubType(i);
        // Computed in 32 bits, so the data must end below 4 GiB. The last span record starts at
        // 65536 + 7 * 67108864 = 469827584.
        item.offset = offset + i * bytes;
        item.storelen = bytes;
        item.filelen = bytes;
        item.store = false; // the data is written below, past the builder's limit
        builder.add(item);
    }
    builder.write(path);

    // Opening with `in` as well as `out` keeps the table just written; `out` alone would empty the
    // file.
    std::fstream file(std::filesystem::path(path), std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(offset);
    const testing::Rc6Encryptor encryptor(testing::FormatKey(testing::kItemDataRegion), testing::kFormatKeyBytes);
    std::vector<uint8_t> chunk(kWriteChunk);
    const uint64_t total = uint64_t{records} * bytes;
    for (uint64_t done = 0; done < total; done += chunk.size()) {
        FillPlain(done, chunk.data(), chunk.size());
        if (enciphered) encryptor.encrypt_blocks(chunk.data(), chunk.size());
        file.write(reinterpret_cast<const char *>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
    file.close();
    // Stream errors stick, so this one test after close() covers the open, the seek, every write
    // and the final flush.
    if (!file) throw std::runtime_error("cannot write " + path);
    Settle(path);
    if (!ReadsBack(path, records - 1, uint64_t{records - 1} * bytes, bytes))
        throw std::runtime_error("the reader does not give back the data of " + path);
    return path;
}

std::string MakeBig(bool enciphered) {
    // With a single record, the check of the last one covers all the data.
    return MakeRecords(enciphered ? "big-enciphered.img" : "big-plain.img", enciphered, 1, kBigItemBytes, kBigItemOffset);
}

// The items get no data and no lengths, and the file is not read back.
std::string MakeTable(bool enciphered, uint32_t count) {
    const std::string path =
        Folder().file(std::string(enciphered ? "table-enciphered-" : "table-plain-") + std::to_string(count) + ".img");
    ContainerBuilder builder(enciphered);
    for (uint32_t i = 0; i < count; ++i) {
        ItemDesc item;
        item.maintype = kMainType;
        item.subtype = SubType(i);
        item.store = false;
        builder.add(std::move(item));
    }
    builder.write(path);
    Settle(path);
    return path;
}

} // namespace

std::string SubType(uint32_t index) {
    // Six letters, ten digits and the terminator. Ten digits hold any uint32_t, so the width is
    // fixed: index 7 gives RECORD0000000007.
    char text[17];
    std::snprintf(text, sizeof text, "RECORD%010u", static_cast<unsigned>(index));
    return text;
}

void FillPlain(uint64_t position, uint8_t *out, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint64_t p = position + i;
        // Byte b of a word is its bits 8b and up, whatever the start. From position 7 the first
        // pass gives only the top byte of word 0, and the next starts at word 1.
        const uint64_t word = SplitMix(p / 8);
        for (uint64_t b = p % 8; b < 8 && i < n; ++b, ++i) out[i] = static_cast<uint8_t>(word >> (8 * b));
    }
}

const std::string &BigContainer(bool enciphered) {
    static std::map<bool, std::string> made;
    auto found = made.find(enciphered);
    // If making the file throws, nothing is stored and the next call tries again.
    if (found == made.end()) found = made.emplace(enciphered, MakeBig(enciphered)).first;
    return found->second;
}

const std::string &SpanContainer(bool enciphered) {
    static std::map<bool, std::string> made;
    auto found = made.find(enciphered);
    if (found == made.end())
        found = made.emplace(enciphered, MakeRecords(enciphered ? "span-enciphered.img" : "span-plain.img",
                                                     enciphered, kSpanRecords, kSpanRecordBytes, kSpanOffset))
                    .first;
    return found->second;
}

const std::string &TableContainer(bool enciphered, uint32_t count) {
    static std::map<std::pair<bool, uint32_t>, std::string> made;
    const auto key = std::make_pair(enciphered, count);
    auto found = made.find(key);
    if (found == made.end()) found = made.emplace(key, MakeTable(enciphered, count)).first;
    return found->second;
}

void WarmFile(const std::string &path) {
    std::ifstream in(std::filesystem::path(path), std::ios::binary);
    std::vector<char> chunk(kWriteChunk);
    // The last, partial read fails but has a gcount above 0, so one more pass is needed to end the
    // loop. A file that cannot be opened ends it at once, without an error.
    while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0) {
    }
}

const ImageOps &Ops() {
    static const ImageOps *const ops = GetInterface(VARNELO_INTERFACE_ID);
    if (ops == nullptr) throw std::runtime_error("GetInterface refused the interface identifier");
    return *ops;
}

} // namespace varnelo::bench
