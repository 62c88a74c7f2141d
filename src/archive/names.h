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

} // namespace varnelo::archive
