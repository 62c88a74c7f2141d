// The writer's enciphering. Until the vector kernels of the encryption
// direction are in, it enciphers one block at a time with the standard's
// RC6-32/20 encryption.
#include "archive/encipher.h"

namespace varnelo::archive {
namespace {

inline uint32_t Rotl(uint32_t v, uint32_t n) { return (v << (n & 31)) | (v >> ((32 - (n & 31)) & 31)); }

inline uint32_t Load(const uint8_t *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

inline void Store(uint8_t *p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

void EncryptBlock(const uint32_t *s, uint8_t *block) {
    uint32_t a = Load(block), b = Load(block + 4), c = Load(block + 8), d = Load(block + 12);
    b += s[0];
    d += s[1];
    for (int i = 1; i <= 20; ++i) {
        const uint32_t t = Rotl(b * (2 * b + 1), 5);
        const uint32_t u = Rotl(d * (2 * d + 1), 5);
        a = Rotl(a ^ t, u) + s[2 * i];
        c = Rotl(c ^ u, t) + s[2 * i + 1];
        const uint32_t was_a = a;
        a = b;
        b = c;
        c = d;
        d = was_a;
    }
    a += s[42];
    c += s[43];
    Store(block, a);
    Store(block + 4, b);
    Store(block + 8, c);
    Store(block + 12, d);
}

} // namespace

int32_t EncipherBlocks(const uint32_t *schedule, uint8_t *data, size_t count) {
    if (schedule == nullptr) return 166;
    for (size_t i = 0; i < count; ++i) EncryptBlock(schedule, data + 16 * i);
    return 0;
}

} // namespace varnelo::archive
