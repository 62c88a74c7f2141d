// Safe, distinct file names for the records of a container.
#include "archive/names.h"

#include <cstring>

#include "archive/unicode.h"

namespace varnelo::archive {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Whether the ASCII byte `b` may stand in a file name as it is: printable
// ASCII (the space too) but for what a supported system refuses or reads
// otherwise, the dot that parts the name, the escape and the index marker.
bool KeptInName(uint8_t b) {
    if (b < 0x20 || b >= 0x7F) return false;
    for (const char *p = "/\\:*?\"<>|.%~"; *p != '\0'; ++p)
        if (b == static_cast<uint8_t>(*p)) return false;
    return true;
}

char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Writes one tag's part of a name to `out` (when not null) and returns its
// length: the tag without its trailing NUL and space bytes, every byte that
// is not kept as %XX; "_" when nothing is left. Bytes above 0x7F are kept
// only when the whole part is plain UTF-8.
size_t NamePart(const uint8_t *tag, size_t width, char *out) {
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) {
        if (out != nullptr) out[0] = '_';
        return 1;
    }
    const bool utf8 = IsPlainUtf8(tag, len);
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = tag[i];
        if (b < 0x80 ? KeptInName(b) : utf8) {
            if (out != nullptr) out[at] = static_cast<char>(b);
            at += 1;
        } else {
            if (out != nullptr) {
                out[at] = '%';
                out[at + 1] = kHexUpper[b >> 4];
                out[at + 2] = kHexUpper[b & 15];
            }
            at += 3;
        }
    }
    return at;
}

// True when the `length` bytes at `stem` name a Windows device, which no file
// can be called, whatever follows after a dot: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, and COM or LPT with a digit or a superscript 1, 2 or 3 (in UTF-8,
// C2 B9, C2 B2, C2 B3).
bool IsDeviceName(const char *stem, size_t length) {
    char s[8];
    if (length < 3 || length > 7) return false;
    for (size_t i = 0; i < length; ++i) s[i] = Lower(stem[i]);
    if (length == 3)
        return std::memcmp(s, "con", 3) == 0 || std::memcmp(s, "prn", 3) == 0 || std::memcmp(s, "aux", 3) == 0 ||
               std::memcmp(s, "nul", 3) == 0;
    if (length == 6 && std::memcmp(s, "conin$", 6) == 0) return true;
    if (length == 7 && std::memcmp(s, "conout$", 7) == 0) return true;
    if (std::memcmp(s, "com", 3) != 0 && std::memcmp(s, "lpt", 3) != 0) return false;
    if (length == 4) return s[3] >= '0' && s[3] <= '9';
    const auto b1 = static_cast<uint8_t>(s[3]), b2 = static_cast<uint8_t>(s[4]);
    return length == 5 && b1 == 0xC2 && (b2 == 0xB9 || b2 == 0xB2 || b2 == 0xB3);
}

// The folded code point of the character at `*at` of a name, which it steps
// past. A name is valid UTF-8; a byte that is not (never made by BaseName)
// stands for itself.
uint32_t NextFolded(const char *name, size_t length, size_t *at) {
    uint32_t cp = 0;
    const auto *s = reinterpret_cast<const uint8_t *>(name) + *at;
    size_t n = DecodeUtf8(s, length - *at, &cp);
    if (n == 0) {
        cp = 0x110000u + s[0];
        n = 1;
    }
    *at += n;
    return SimpleFold(cp);
}

} // namespace

size_t BaseName(const uint8_t *maintype, const uint8_t *subtype, char *out) {
    // The main part is measured first: a device name moves it one byte on.
    char main[8 * 3];
    const size_t mainlen = NamePart(maintype, 8, main);
    const size_t prefix = IsDeviceName(main, mainlen) ? 1 : 0;
    if (out == nullptr) return prefix + mainlen + 1 + NamePart(subtype, 16, nullptr);
    if (prefix != 0) out[0] = '_';
    std::memcpy(out + prefix, main, mainlen);
    out[prefix + mainlen] = '.';
    return prefix + mainlen + 1 + NamePart(subtype, 16, out + prefix + mainlen + 1);
}

size_t NameSuffix(uint32_t index, char *out) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + index % 10);
        index /= 10;
    } while (index != 0);
    if (out != nullptr) {
        out[0] = '~';
        for (size_t i = 0; i < n; ++i) out[1 + i] = digits[n - 1 - i];
    }
    return 1 + n;
}

bool SameNameIgnoringCase(const char *a, size_t a_length, const char *b, size_t b_length) {
    size_t i = 0, j = 0;
    while (i < a_length && j < b_length)
        if (NextFolded(a, a_length, &i) != NextFolded(b, b_length, &j)) return false;
    return i == a_length && j == b_length;
}

// FNV-1a over the folded code points, started from the seed.
uint64_t NameHash(const char *name, size_t length, uint64_t seed) {
    uint64_t h = 0xCBF29CE484222325u ^ seed;
    for (size_t at = 0; at < length;) {
        const uint32_t cp = NextFolded(name, length, &at);
        for (int shift = 0; shift < 24; shift += 8) {
            h ^= (cp >> shift) & 0xFFu;
            h *= 0x100000001B3u;
        }
    }
    return h;
}

} // namespace varnelo::archive
