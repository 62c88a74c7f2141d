// Writes a container with a large item table and nothing else of note, for
// measuring what reading the table costs a tool:
//
//   varnelo_make_table PATH COUNT plain|enciphered
//
// Every record names a 16-byte item, all of them the one block stored right
// after the table. The file is written a few records at a time, so the
// container may be larger than anything the tests' builder holds in memory.
// Exits 0 when the file was written whole, 1 otherwise.
//
// It writes the format's sizes and field offsets itself, on purpose: the table
// is made without the library, so that the library is measured on bytes of
// an independent making.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "support/rc6_encrypt.h"

namespace {

constexpr size_t kHeader = 80;
constexpr size_t kRecord = 1024;

void StoreLe32(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 4 || (std::strcmp(argv[3], "plain") != 0 && std::strcmp(argv[3], "enciphered") != 0)) {
        std::fprintf(stderr, "usage: varnelo_make_table PATH COUNT plain|enciphered\n");
        return 2;
    }
    const bool enciphered = std::strcmp(argv[3], "enciphered") == 0;
    const unsigned long count = std::strtoul(argv[2], nullptr, 10);
    if (count == 0 || count >= (1ul << 22)) {
        std::fprintf(stderr, "varnelo_make_table: COUNT must be 1 to 4194303\n");
        return 2;
    }
    using varnelo::testing::FormatKey;
    using varnelo::testing::Rc6Encryptor;
    const Rc6Encryptor header_key(FormatKey(0), 32), table_key(FormatKey(1), 32), data_key(FormatKey(2), 32);
    const uint32_t data_at = static_cast<uint32_t>(kHeader + count * kRecord);

    std::FILE *out = std::fopen(argv[1], "wb");
    if (out == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    uint8_t header[kHeader] = {};
    std::memcpy(header, "IMAGEWTY", 8);
    StoreLe32(header + 56, static_cast<uint32_t>(count));
    StoreLe32(header + 60, kHeader);
    if (enciphered) header_key.encrypt_blocks(header, sizeof header);
    bool ok = std::fwrite(header, 1, sizeof header, out) == sizeof header;

    constexpr size_t kBatch = 4096;
    std::vector<uint8_t> batch(kBatch * kRecord);
    for (unsigned long first = 0; ok && first < count; first += kBatch) {
        const size_t n = count - first < kBatch ? count - first : kBatch;
        std::memset(batch.data(), 0, n * kRecord);
        for (size_t i = 0; i < n; ++i) {
            uint8_t *r = batch.data() + i * kRecord;
            std::snprintf(reinterpret_cast<char *>(r + 8), 8, "TABLE");
            std::snprintf(reinterpret_cast<char *>(r + 16), 16, "r%lu", static_cast<unsigned long>(first + i));
            StoreLe32(r + 36, 16);
            StoreLe32(r + 40, 16);
            StoreLe32(r + 44, data_at);
        }
        if (enciphered) table_key.encrypt_blocks(batch.data(), n * kRecord);
        ok = std::fwrite(batch.data(), 1, n * kRecord, out) == n * kRecord;
    }
    uint8_t item[16];
    std::memcpy(item, "0123456789abcdef", 16);
    if (enciphered) data_key.encrypt_blocks(item, sizeof item);
    ok = ok && std::fwrite(item, 1, sizeof item, out) == sizeof item;
    ok = std::fclose(out) == 0 && ok;
    if (!ok) {
        std::fprintf(stderr, "varnelo_make_table: cannot write %s\n", argv[1]);
        std::remove(argv[1]);
        return 1;
    }
    return 0;
}
