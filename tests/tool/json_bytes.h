// Checks of JSON text at the byte level, written apart from the tool's own
// output code: valid UTF-8, and no byte that JSON text may not hold raw.
#pragma once

#include <string>

namespace varnelo::testing {

// Returns "" when `text` is valid UTF-8 throughout (shortest forms only, no
// surrogates, nothing past U+10FFFF); otherwise where the first bad byte is.
inline std::string Utf8Fault(const std::string &text) {
    for (size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        size_t n = 0;
        unsigned low = 0x80, high = 0xBF; // the range of the second byte
        if (b < 0x80) n = 1;
        else if (b >= 0xC2 && b <= 0xDF) n = 2;
        else if (b >= 0xE0 && b <= 0xEF) {
            n = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        }
        bool ok = n > 0 && i + n <= text.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            ok = k == 1 ? c >= low && c <= high : c >= 0x80 && c <= 0xBF;
        }
        if (!ok) return "not UTF-8 at byte " + std::to_string(i);
        i += n;
    }
    return "";
}

// Returns "" when `json` holds no byte that JSON text may not hold raw:
// inside a string no byte below 0x20, outside strings none but the line
// feeds between members, and 0x7F nowhere; otherwise the first such byte and
// where it is.
inline std::string RawControlFault(const std::string &json) {
    bool in_string = false, escaped = false;
    for (size_t i = 0; i < json.size(); ++i) {
        const auto b = static_cast<unsigned char>(json[i]);
        if (b == 0x7F || (b < 0x20 && (in_string || b != '\n'))) {
            static const char digits[] = "0123456789abcdef";
            return std::string("raw byte 0x") + digits[b >> 4] + digits[b & 15] + " at " + std::to_string(i) +
                   (in_string ? " in a string" : "");
        }
        if (!in_string) {
            in_string = b == '"';
        } else if (escaped) {
            escaped = false;
        } else if (b == '\\') {
            escaped = true;
        } else if (b == '"') {
            in_string = false;
        }
    }
    return in_string ? "a string that does not end" : "";
}

// Both checks at once: "" when `json` passes them.
inline std::string JsonBytesFault(const std::string &json) {
    const std::string utf8 = Utf8Fault(json);
    return utf8.empty() ? RawControlFault(json) : utf8;
}

} // namespace varnelo::testing
