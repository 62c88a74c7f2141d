// Tags as text (the file names that extract-all makes from tags are the
// archive library's, varnelo_archive_file_name).
//
// Text form of a tag (what `varnelo list` shows and `varnelo extract` takes).
// The fixed-width field is padded with NUL bytes: the text drops the
// padding, and a text that is shorter than the field is padded with NULs
// again, so shown text and field bytes map one to one. A tag that, without
// its padding, is valid UTF-8 of characters that display plainly (no C0 or
// C1 control, DEL, zero-width or bidirectional format character, line or
// paragraph separator, byte order mark or noncharacter), holds no backslash
// and does not end in a space is shown as it is. Any other tag is shown
// byte by byte: printable ASCII stands for itself; a NUL byte is \0, a
// backslash \\, and every other byte \xNN (two hex digits); spaces at its
// end are shown as \x20 so that they stay visible. A tag of NULs only is \0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "varnelo_archive.h"

namespace varnelo::tool {

inline constexpr size_t kMainTypeBytes = VARNELO_MAINTYPE_SIZE;
inline constexpr size_t kSubTypeBytes = VARNELO_SUBTYPE_SIZE;

// The text form of the `width` bytes at `tag`.
std::string TagText(const uint8_t *tag, size_t width);

// Decodes the UTF-8 character at `text[at]` into `*cp`. Returns its length
// in bytes; 0 when the bytes there are not UTF-8 (cut short, overlong, a
// surrogate, above U+10FFFF). The archive library's decoding, as its file
// names use it.
size_t NextCodePoint(std::string_view text, size_t at, uint32_t *cp);

// True when `cp` displays as what it is: none of the C0 and C1 controls,
// DEL, U+200B-U+200F, U+202A-U+202E, U+2060-U+2069, U+2028, U+2029, U+FEFF
// and the noncharacters. The archive library's check, by which its file
// names keep the same characters.
bool DisplaysPlainly(uint32_t cp);

// Parses a tag's text form into `width` bytes, NUL-padded, followed by one
// more NUL: `*out` gets width + 1 bytes, ready to hand to Img_OpenItem.
// Returns true; false with the reason in `*why` for an unknown escape, a
// malformed \x, or a text of more than `width` bytes.
bool ParseTag(std::string_view text, size_t width, std::string *out, std::string *why);

// The bytes as lower-case hex digits, two per byte.
std::string HexBytes(const uint8_t *bytes, size_t count);

// One item table record's tags.
struct RecordTags {
    uint8_t maintype[kMainTypeBytes];
    uint8_t subtype[kSubTypeBytes];
};

} // namespace varnelo::tool
