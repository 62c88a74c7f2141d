// What the names of records need of Unicode: decoding UTF-8 strictly, which
// characters display plainly, and simple case folding. Header-only and
// without the C++ library, so that the archive library and the tool share
// one rule.
#pragma once

#include <cstddef>
#include <cstdint>

#include "archive/casefold_table.h"

namespace varnelo::archive {

// Decodes the UTF-8 sequence at the start of the `n` bytes at `s` (n > 0).
// Returns its length, 1 to 4, with the code point in `*cp`; 0 when it is no
// valid sequence: a stray continuation byte, a lead byte of C0, C1 or F5 to
// FF, a sequence cut short, an overlong form, a surrogate or a code point
// past U+10FFFF.
inline size_t DecodeUtf8(const uint8_t *s, size_t n, uint32_t *cp) {
    const uint8_t b0 = s[0];
    if (b0 < 0x80) {
        *cp = b0;
        return 1;
    }
    size_t need;
    uint8_t lo = 0x80, hi = 0xBF; // the second byte's range
    uint32_t value;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
        value = b0 & 0x1Fu;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        value = b0 & 0x0Fu;
        if (b0 == 0xE0) lo = 0xA0; // overlong below
        if (b0 == 0xED) hi = 0x9F; // surrogates above
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        value = b0 & 0x07u;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (n < need) return 0;
    for (size_t i = 1; i < need; ++i) {
        const uint8_t b = s[i];
        if (i == 1 ? b < lo || b > hi : b < 0x80 || b > 0xBF) return 0;
        value = value << 6 | (b & 0x3Fu);
    }
    *cp = value;
    return need;
}

// True when code point `cp` displays plainly: none of the C0 and C1
// controls, DEL, the zero-width and bidirectional format characters
// (U+200B-U+200F, U+202A-U+202E, U+2060-U+2069), the line and paragraph
// separators U+2028 and U+2029, U+FEFF, or a noncharacter (U+FDD0-U+FDEF and
// the last two code points of every plane). DecodeUtf8 has already refused
// surrogates and overlong forms.
inline bool DisplaysPlainly(uint32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2069))
        return false;
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) return false;
    if ((cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFEu) == 0xFFFEu) return false;
    return true;
}

// True when the `n` bytes at `s` are valid UTF-8 and every character in
// them displays plainly (an empty text is).
inline bool IsPlainUtf8(const uint8_t *s, size_t n) {
    for (size_t at = 0; at < n;) {
        uint32_t cp = 0;
        const size_t len = DecodeUtf8(s + at, n - at, &cp);
        if (len == 0 || !DisplaysPlainly(cp)) return false;
        at += len;
    }
    return true;
}

// The simple case folding of `cp` (CaseFolding.txt's C and S entries):
// 'A' -> 'a', U+00DC -> U+00FC, U+212A KELVIN SIGN -> 'k'; `cp` itself when
// it has none.
inline uint32_t SimpleFold(uint32_t cp) {
    if (cp < 0x41) return cp;
    size_t lo = 0, hi = sizeof kFoldRuns / sizeof kFoldRuns[0];
    while (lo < hi) { // the last run whose first is at most cp
        const size_t mid = lo + (hi - lo) / 2;
        if (kFoldRuns[mid].first <= cp) lo = mid + 1;
        else hi = mid;
    }
    if (lo == 0) return cp;
    const FoldRun &run = kFoldRuns[lo - 1];
    const uint32_t offset = cp - run.first;
    if (offset % run.step != 0 || offset / run.step >= run.count) return cp;
    return static_cast<uint32_t>(static_cast<int64_t>(cp) + run.delta);
}

} // namespace varnelo::archive
