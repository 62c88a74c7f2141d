/*
 * Expands a key into 44 words once, in the constructor, and then enciphers 16-byte blocks with
 * that schedule, which stays unchanged afterwards. Blocks are not chained, so equal plaintext
 * blocks under one key give equal output. FormatKey supplies the fixed key of each container
 * region to hand to the constructor.
 */
#include "rc6_encrypt.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <vector>

namespace varnelo::testing {
namespace {

constexpr uint32_t kP32 = 0xB7E15163u;
constexpr uint32_t kQ32 = 0x9E3779B9u;
constexpr int kRounds = 20;

// std::rotl takes a signed count; RC6 rotates by the low five bits only.
uint32_t RotateLeft(uint32_t x, uint32_t n) { return std::rotl(x, static_cast<int>(n & 31u)); }

uint32_t LoadWord(const uint8_t *p) {
    uint32_t v = 0;
    // Going from the highest byte down makes p[0] the low byte, whatever the host's byte order.
    for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

void StoreWord(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Key k: 31 bytes of fill followed by a tag byte ('i', 'm', 'g').
constexpr std::array<std::array<uint8_t, kFormatKeyBytes>, 3> kFormatKeys = [] {
    std::array<std::array<uint8_t, kFormatKeyBytes>, 3> keys{};
    const uint8_t tags[3] = {'i', 'm', 'g'};
    for (size_t k = 0; k < keys.size(); ++k) keys[k][kFormatKeyBytes - 1] = tags[k];
    return keys;
}();

} // namespace

// The schedule of the RC6 paper: key bytes packed little-endian into c words
// (c at least 1), S seeded from P32/Q32, then 3 * max(c, 44) mixing steps.
Rc6Encryptor::Rc6Encryptor(const uint8_t *key, size_t len) {
    if (key == nullptr) throw std::invalid_argument("Rc6Encryptor: null key");
    if (len > 255) throw std::invalid_argument("Rc6Encryptor: key longer than 255 bytes");

    // Rounds up to whole words: 5 bytes give c = 2, and an empty key still gets one zero word, so
    // j % c is defined.
    const size_t c = len == 0 ? 1 : (len + 3) / 4;
    std::vector<uint32_t> l(c, 0);
    for (size_t i = 0; i < len; ++i) l[i / 4] |= uint32_t{key[i]} << (8 * (i % 4));

    s_[0] = kP32;
    for (size_t i = 1; i < s_.size(); ++i) s_[i] = s_[i - 1] + kQ32;

    uint32_t a = 0, b = 0;
    size_t i = 0, j = 0;
    // Keys up to 176 bytes take 132 steps; 255 bytes make c = 64 and take 192.
    const size_t steps = 3 * std::max(c, s_.size());
    for (size_t step = 0; step < steps; ++step) {
        a = s_[i] = RotateLeft(s_[i] + a + b, 3);
        // Uses the a just computed, for both the sum and the rotation count, so these two lines
        // cannot be swapped.
        b = l[j] = RotateLeft(l[j] + a + b, a + b);
        i = (i + 1) % s_.size();
        j = (j + 1) % c;
    }
}

void Rc6Encryptor::encrypt_block(const uint8_t in[kRc6BlockBytes], uint8_t out[kRc6BlockBytes]) const {
    uint32_t a = LoadWord(in), b = LoadWord(in + 4), c = LoadWord(in + 8), d = LoadWord(in + 12);

    b += s_[0];
    d += s_[1];
    for (int i = 1; i <= kRounds; ++i) {
        const uint32_t t = RotateLeft(b * (2 * b + 1), 5);
        const uint32_t u = RotateLeft(d * (2 * d + 1), 5);
        // Rounds use S[2] to S[41]; S[0] and S[1] were added before them, S[42] and S[43] follow.
        a = RotateLeft(a ^ t, u) + s_[2 * i];
        c = RotateLeft(c ^ u, t) + s_[2 * i + 1];
        // The registers move one place left, (a, b, c, d) becoming (b, c, d, a), so the next round
        // changes the other pair.
        const uint32_t first = a;
        a = b;
        b = c;
        c = d;
        d = first;
    }
    a += s_[2 * kRounds + 2];
    c += s_[2 * kRounds + 3];

    StoreWord(out, a);
    StoreWord(out + 4, b);
    StoreWord(out + 8, c);
    StoreWord(out + 12, d);
}

void Rc6Encryptor::encrypt_blocks(uint8_t *data, size_t len) const {
    if (len % kRc6BlockBytes != 0) throw std::invalid_argument("encrypt_blocks: length not a multiple of 16");
    // In-place work is possible because encrypt_block loads all four words before it stores one.
    for (size_t at = 0; at < len; at += kRc6BlockBytes) encrypt_block(data + at, data + at);
}

const uint8_t *FormatKey(int region) {
    if (region < 0 || region >= static_cast<int>(kFormatKeys.size())) throw std::out_of_range("FormatKey: no such region");
    return kFormatKeys[static_cast<size_t>(region)].data();
}

} // namespace varnelo::testing
