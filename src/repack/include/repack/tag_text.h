// Tags as text, as `varnelo list` shows them and the manifest keeps them:
// the tag's bytes up to its trailing NULs, as they are when they are UTF-8
// that displays plainly with no backslash and no trailing space; otherwise
// each byte printable ASCII as it is, a NUL as \0, a backslash as \\ and
// every other byte (a trailing space too) as \xNN. An empty tag is "\0".
// Shared by the repack logic and the tools, on the archive library's
// tools-only varnelo_text_* calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#ifndef VARNELO_ARCHIVE_TOOLS_ONLY
#define VARNELO_ARCHIVE_TOOLS_ONLY
#endif
#include "varnelo_archive.h"

namespace varnelo::repack {

inline constexpr char kTagHex[] = "0123456789abcdef";

inline int TagHexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// The text form of the `width` bytes at `tag`.
inline std::string TagText(const uint8_t *tag, size_t width) {
    size_t len = width;
    while (len > 0 && tag[len - 1] == 0) --len;
    if (len == 0) return "\\0";

    // As it is when it is UTF-8 that displays plainly and leaves nothing in
    // doubt: no backslash, which escapes start with, and no trailing space,
    // which would look like padding.
    const std::string_view bytes(reinterpret_cast<const char *>(tag), len);
    bool plain = tag[len - 1] != ' ';
    for (size_t at = 0; plain && at < len;) {
        uint32_t cp = 0;
        const size_t n = varnelo_text_decode(tag + at, len - at, &cp);
        plain = n > 0 && cp != '\\' && varnelo_text_displays_plainly(cp) != 0;
        at += n;
    }
    if (plain) return std::string(bytes);

    size_t visible = len; // spaces from here on are the tag's trailing spaces
    while (visible > 0 && tag[visible - 1] == ' ') --visible;

    std::string text;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = tag[i];
        if (b == 0) {
            text += "\\0";
        } else if (b == '\\') {
            text += "\\\\";
        } else if (b > ' ' && b < 0x7F) {
            text += static_cast<char>(b);
        } else if (b == ' ' && i < visible) {
            text += ' ';
        } else {
            text += "\\x";
            text += kTagHex[b >> 4];
            text += kTagHex[b & 15];
        }
    }
    return text;
}

// Parses a tag's text form into `width` bytes, NUL-padded, followed by one
// more NUL: `*out` gets width + 1 bytes. Returns true; false with the reason
// in `*why` for an unknown escape, a malformed \x, or a text of more than
// `width` bytes.
inline bool ParseTag(std::string_view text, size_t width, std::string *out, std::string *why) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            bytes += text[i];
            continue;
        }
        if (i + 1 >= text.size()) {
            *why = "a tag ends in a lone backslash";
            return false;
        }
        const char kind = text[++i];
        if (kind == '0') {
            bytes += '\0';
        } else if (kind == '\\') {
            bytes += '\\';
        } else if (kind == 'x') {
            const int hi = i + 1 < text.size() ? TagHexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? TagHexValue(text[i + 2]) : -1;
            if (hi < 0 || lo < 0) {
                *why = "\\x in a tag needs two hex digits";
                return false;
            }
            bytes += static_cast<char>(hi << 4 | lo);
            i += 2;
        } else {
            *why = std::string("unknown escape \\") + kind + " in a tag (use \\0, \\\\ or \\xNN)";
            return false;
        }
    }
    if (bytes.size() > width) {
        *why = std::string("the tag '").append(text).append("' is longer than ").append(std::to_string(width)).append(" bytes");
        return false;
    }
    bytes.resize(width + 1, '\0');
    *out = std::move(bytes);
    return true;
}

} // namespace varnelo::repack
