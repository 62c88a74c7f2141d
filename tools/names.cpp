// Tags as text.
#include "names.h"

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

#include "repack/tag_text.h"

namespace varnelo::tool {
namespace {

// Indexed by a value from 0 to 15, so the order of the digits matters.
constexpr char kHexLower[] = "0123456789abcdef";

} // namespace

// `at` must not exceed text.size(): the remaining length is an unsigned subtraction and would wrap
// to a huge count.
size_t NextCodePoint(std::string_view text, size_t at, uint32_t *cp) {
    return varnelo_text_decode(reinterpret_cast<const uint8_t *>(text.data()) + at, text.size() - at, cp);
}

bool DisplaysPlainly(uint32_t cp) { return varnelo_text_displays_plainly(cp) != 0; }

std::string TagText(const uint8_t *tag, size_t width) { return repack::TagText(tag, width); }

bool ParseTag(std::string_view text, size_t width, std::string *out, std::string *why) {
    return repack::ParseTag(text, width, out, why);
}

std::string HexBytes(const uint8_t *bytes, size_t count) {
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        // The high half goes first: for 0x4f, the shift gives 4 ('4') and the mask gives 15 ('f'),
        // so "4f".
        hex += kHexLower[bytes[i] >> 4];
        hex += kHexLower[bytes[i] & 15];
    }
    return hex;
}

} // namespace varnelo::tool
