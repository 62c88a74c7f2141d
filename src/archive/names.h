// The file names that an extraction gives records: "MAIN.SUB" made safe and
// distinct on every supported system, the same on each. The rules:
//
//  * Each tag loses its trailing NUL and space bytes; a tag with nothing left
//    is "_". Of the rest, characters of UTF-8 that show as what they are stay
//    as they are, spaces inside included. What one of the supported systems
//    refuses or reads as a separator (controls, / \ : * ? " < > |), what would
//    make a name ambiguous (% . ~, and a space that starts the name), a
//    character that does not show as what it is (C1 controls, zero-width and
//    bidirectional format characters, U+2028, U+2029, U+FEFF, noncharacters)
//    and every byte that is not UTF-8 are written %XX (upper-case hex), byte
//    by byte.
//  * A name whose part before the first dot is a Windows device name (CON,
//    PRN, AUX, NUL, CONIN$, CONOUT$, COM and LPT with a digit or with
//    superscript 1, 2 or 3, in any case) gets a leading "_".
//  * A record whose name an earlier record already has, equal under Unicode
//    simple case folding, gets "~INDEX" appended ('~' is never kept in a
//    part, so such a name cannot meet another).
//
// Written against the C library alone, as the rest of the archive library.
#pragma once

#include <cstddef>
#include <cstdint>

namespace varnelo::archive {

// The longest name before any "~INDEX": "_", 8 tag bytes as %XX, ".", 16 as %XX.
inline constexpr size_t kMaxBaseName = 1 + 8 * 3 + 1 + 16 * 3;
// "~" and the decimal digits of an index below 2^32.
inline constexpr size_t kMaxNameSuffix = 1 + 10;

// Writes the name of the tags (8 main type bytes, 16 subtype bytes), without
// any "~INDEX" and without a NUL, to `out` when it is not null. Returns its
// length, 3 to kMaxBaseName.
size_t BaseName(const uint8_t *maintype, const uint8_t *subtype, char *out);

// Writes "~INDEX" to `out` when it is not null. Returns its length.
size_t NameSuffix(uint32_t index, char *out);

// True when the `a_length` bytes at `a` and the `b_length` at `b` are the
// same text under Unicode simple case folding.
bool SameNameIgnoringCase(const char *a, size_t a_length, const char *b, size_t b_length);

// A hash of a name that names equal under simple case folding share, from
// `seed`.
uint64_t NameHash(const char *name, size_t length, uint64_t seed);

// Decodes the UTF-8 character at `p` (`left` bytes there, at least one).
// Returns its length with the code point in `*cp`; 0 when the bytes are not
// UTF-8 (cut short, overlong, a surrogate, above U+10FFFF). Inline, as the
// tools read text with it too.
inline size_t DecodeChar(const uint8_t *p, size_t left, uint32_t *cp) {
    const uint8_t b0 = p[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t n;
    uint32_t v, least;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        n = 2, v = b0 & 0x1Fu, least = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3, v = b0 & 0x0Fu, least = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4, v = b0 & 0x07u, least = 0x10000;
    } else {
        return 0;
    }
    if (left < n) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((p[k] & 0xC0) != 0x80) return 0;
        v = v << 6 | (p[k] & 0x3Fu);
    }
    if (v < least || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0; // overlong, too large, a surrogate
    *cp = v;
    return n;
}

// True when `cp` displays as what it is: none of the C0 and C1 controls,
// DEL, the zero-width and bidirectional format characters (U+200B-U+200F,
// U+202A-U+202E, U+2060-U+2069), the line and paragraph separators, the
// byte order mark and the noncharacters. The characters a name keeps above
// ASCII, and those the tools show as they are.
inline bool DisplaysPlainly(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;             // C0, DEL, C1
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || // zero-width, bidirectional
        (cp >= 0x2060 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF)
        return false;
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE) return false; // noncharacters
    return true;
}

} // namespace varnelo::archive
