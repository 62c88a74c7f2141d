// Safe, distinct file names for the records of a container.
#include "archive/names.h"

#include <cstring>

namespace varnelo::archive {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Bytes that a file name may hold as they are; everything else is %XX.
bool KeptInName(uint8_t b) {
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' ||
           b == '+' || b == '=' || b == ',' || b == '@';
}

char Lower(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// Writes one tag's part of a name to `out` (when not null) and returns its
// length: the tag without its trailing NUL and space bytes, every byte that
// is not kept as %XX; "_" when nothing is left.
size_t NamePart(const uint8_t *tag, size_t width, char *out) {
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) {
        if (out != nullptr) out[0] = '_';
        return 1;
    }
    size_t at = 0;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = tag[i];
        if (KeptInName(b)) {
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
// can be called, whatever follows after a dot.
bool IsDeviceName(const char *stem, size_t length) {
    char s[4];
    if (length != 3 && length != 4) return false;
    for (size_t i = 0; i < length; ++i) s[i] = Lower(stem[i]);
    if (length == 3)
        return std::memcmp(s, "con", 3) == 0 || std::memcmp(s, "prn", 3) == 0 || std::memcmp(s, "aux", 3) == 0 ||
               std::memcmp(s, "nul", 3) == 0;
    return (std::memcmp(s, "com", 3) == 0 || std::memcmp(s, "lpt", 3) == 0) && s[3] >= '0' && s[3] <= '9';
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
    if (a_length != b_length) return false;
    for (size_t i = 0; i < a_length; ++i)
        if (Lower(a[i]) != Lower(b[i])) return false;
    return true;
}

// FNV-1a over the lower-case bytes, started from the seed.
uint64_t NameHash(const char *name, size_t length, uint64_t seed) {
    uint64_t h = 0xCBF29CE484222325u ^ seed;
    for (size_t i = 0; i < length; ++i) {
        h ^= static_cast<uint8_t>(Lower(name[i]));
        h *= 0x100000001B3u;
    }
    return h;
}

} // namespace varnelo::archive
