// Safe, distinct file names for the records of a container.
#include "archive/names.h"

#include <cstring>

namespace varnelo::archive {
namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";

// Unicode simple case folding, sorted by the first member.
struct Fold {
    uint32_t from, to;
};
constexpr Fold kFolds[] = {
#include "archive/case_folding.inc"
};

// The ASCII bytes that a name never holds as they are: what one of the
// supported systems refuses or takes for a separator (controls, / \ : * ? "
// < > |), and what would make a name ambiguous ('%', which escapes start
// with; '.', which parts the tags; '~', which the index suffix starts with).
bool EscapedAscii(uint8_t b) {
    return b < 0x20 || b == 0x7F || std::strchr("/\\:*?\"<>|%.~", b) != nullptr;
}

// The simple case folding of `cp`.
uint32_t Folded(uint32_t cp) {
    size_t lo = 0, hi = sizeof kFolds / sizeof kFolds[0];
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (kFolds[mid].from < cp) lo = mid + 1;
        else hi = mid;
    }
    return lo < sizeof kFolds / sizeof kFolds[0] && kFolds[lo].from == cp ? kFolds[lo].to : cp;
}

// Writes `n` bytes at `bytes` as %XX each, to `out` at `at` when `out` is
// not null. Returns the new `at`.
size_t Escape(const uint8_t *bytes, size_t n, char *out, size_t at) {
    for (size_t i = 0; i < n; ++i, at += 3) {
        if (out == nullptr) continue;
        out[at] = '%';
        out[at + 1] = kHexUpper[bytes[i] >> 4];
        out[at + 2] = kHexUpper[bytes[i] & 15];
    }
    return at;
}

// Writes one tag's part of a name to `out` (when not null) and returns its
// length: the tag without its trailing NUL and space bytes; ASCII that
// EscapedAscii() names, a character of UTF-8 that does not display plainly,
// and every byte that is not UTF-8 as %XX, the rest as it is; a space
// at the start of the name (`first`) as %20 too, since it is easily missed.
// "_" when nothing is left.
size_t NamePart(const uint8_t *tag, size_t width, bool first, char *out) {
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) {
        if (out != nullptr) out[0] = '_';
        return 1;
    }
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        uint32_t cp = 0;
        const size_t n = DecodeChar(tag + i, len - i, &cp);
        const bool kept = n == 1   ? !EscapedAscii(tag[i]) && !(first && i == 0 && tag[i] == ' ')
                          : n > 1 ? DisplaysPlainly(cp)
                                  : false;
        const size_t bytes = n > 0 ? n : 1;
        if (kept) {
            if (out != nullptr) std::memcpy(out + at, tag + i, bytes);
            at += bytes;
        } else {
            at = Escape(tag + i, bytes, out, at);
        }
        i += bytes;
    }
    return at;
}

char LowerAscii(char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch; }

// True when the `length` bytes at `stem` name a Windows device, which no file
// can be called, whatever follows after a dot: CON, PRN, AUX, NUL, CONIN$,
// CONOUT$, COM and LPT with a digit or a superscript 1, 2 or 3, letter case
// ignored.
bool IsDeviceName(const char *stem, size_t length) {
    char s[8];
    if (length < 3 || length > 7) return false;
    for (size_t i = 0; i < length; ++i) s[i] = LowerAscii(stem[i]);
    auto is = [&](const char *name) { return std::strlen(name) == length && std::memcmp(s, name, length) == 0; };
    if (is("con") || is("prn") || is("aux") || is("nul") || is("conin$") || is("conout$")) return true;
    if (std::memcmp(s, "com", 3) != 0 && std::memcmp(s, "lpt", 3) != 0) return false;
    if (length == 4) return s[3] >= '0' && s[3] <= '9';
    // U+00B9, U+00B2, U+00B3 in UTF-8.
    return length == 5 && s[3] == '\xC2' && (s[4] == '\xB9' || s[4] == '\xB2' || s[4] == '\xB3');
}

// The next character of a name for comparing names: its folded code point;
// a byte that is not UTF-8 stands for itself. Moves `*at` past it.
uint32_t NextFolded(const char *name, size_t length, size_t *at) {
    uint32_t cp = 0;
    const auto *p = reinterpret_cast<const uint8_t *>(name) + *at;
    const size_t n = DecodeChar(p, length - *at, &cp);
    if (n == 0) {
        *at += 1;
        return 0x110000u + p[0]; // apart from every code point
    }
    *at += n;
    return Folded(cp);
}

} // namespace

size_t BaseName(const uint8_t *maintype, const uint8_t *subtype, char *out) {
    // The main part is made first: a device name moves it one byte on.
    char main[8 * 3];
    const size_t mainlen = NamePart(maintype, 8, true, main);
    const size_t prefix = IsDeviceName(main, mainlen) ? 1 : 0;
    if (out == nullptr) return prefix + mainlen + 1 + NamePart(subtype, 16, false, nullptr);
    if (prefix != 0) out[0] = '_';
    std::memcpy(out + prefix, main, mainlen);
    out[prefix + mainlen] = '.';
    return prefix + mainlen + 1 + NamePart(subtype, 16, false, out + prefix + mainlen + 1);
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

// FNV-1a over the folded characters, started from the seed.
uint64_t NameHash(const char *name, size_t length, uint64_t seed) {
    uint64_t h = 0xCBF29CE484222325u ^ seed;
    for (size_t at = 0; at < length;) {
        const uint32_t c = NextFolded(name, length, &at);
        for (int shift = 0; shift < 32; shift += 8) {
            h ^= (c >> shift) & 0xFFu;
            h *= 0x100000001B3u;
        }
    }
    return h;
}

} // namespace varnelo::archive
