// Tags as text, and safe file names made from tags.
#include "names.h"

#include <cstring>
#include <set>

#include "archive/unicode.h"

namespace varnelo::tool {
namespace {

constexpr char kHexLower[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

int HexValue(char ch) {
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    return -1;
}

// ASCII bytes that a file name may hold as they are; the others are %XX.
bool KeptInName(uint8_t b) {
    return b >= ' ' && b < 0x7F && std::strchr("/\\:*?\"<>|.%~", b) == nullptr;
}

// One tag's part of a file name: the padding (trailing NUL bytes) and any
// spaces before it dropped, every byte that is not kept written %XX; "_"
// when nothing is left. Bytes above 0x7F are kept when the part is plain
// UTF-8.
std::string NamePart(const uint8_t *tag, size_t width) {
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) return "_";
    const bool utf8 = archive::IsPlainUtf8(tag, len);
    std::string part;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = tag[i];
        if (b < 0x80 ? KeptInName(b) : utf8) {
            part += static_cast<char>(b);
        } else {
            part += '%';
            part += kHexUpper[b >> 4];
            part += kHexUpper[b & 15];
        }
    }
    return part;
}

std::string Lower(std::string text) {
    for (char &ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// A name with every character replaced by its simple case folding, each
// code point as four bytes: the key under which equal names meet.
std::u32string Folded(const std::string &name) {
    std::u32string out;
    const auto *s = reinterpret_cast<const uint8_t *>(name.data());
    for (size_t at = 0; at < name.size();) {
        uint32_t cp = 0;
        size_t n = archive::DecodeUtf8(s + at, name.size() - at, &cp);
        if (n == 0) {
            cp = 0x110000u + s[at];
            n = 1;
        }
        out += static_cast<char32_t>(archive::SimpleFold(cp));
        at += n;
    }
    return out;
}

// True when `stem` names a Windows device, which no file can be called,
// whatever follows after a dot: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM
// and LPT with a digit or a superscript 1, 2 or 3.
bool IsDeviceName(const std::string &stem) {
    const std::string s = Lower(stem);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
    if (s.compare(0, 3, "com") != 0 && s.compare(0, 3, "lpt") != 0) return false;
    const std::string rest = s.substr(3);
    return (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "\xC2\xB9" || rest == "\xC2\xB2" ||
           rest == "\xC2\xB3";
}

} // namespace

std::string TagText(const uint8_t *tag, size_t width) {
    size_t len = width;
    while (len > 0 && tag[len - 1] == 0) --len;
    if (len == 0) return "\\0";
    // Plain UTF-8 is shown as it is, unless a backslash or a trailing space
    // would make the text ambiguous.
    if (tag[len - 1] != ' ' && std::memchr(tag, '\\', len) == nullptr && archive::IsPlainUtf8(tag, len))
        return std::string(reinterpret_cast<const char *>(tag), len);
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
            text += kHexLower[b >> 4];
            text += kHexLower[b & 15];
        }
    }
    return text;
}

bool ParseTag(std::string_view text, size_t width, std::string *out, std::string *why) {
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
            const int hi = i + 1 < text.size() ? HexValue(text[i + 1]) : -1;
            const int lo = i + 2 < text.size() ? HexValue(text[i + 2]) : -1;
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

std::string HexBytes(const uint8_t *bytes, size_t count) {
    std::string hex;
    for (size_t i = 0; i < count; ++i) {
        hex += kHexLower[bytes[i] >> 4];
        hex += kHexLower[bytes[i] & 15];
    }
    return hex;
}

std::vector<std::string> ItemFileNames(const std::vector<RecordTags> &records) {
    std::vector<std::string> names;
    names.reserve(records.size());
    std::set<std::u32string> taken; // folded
    for (size_t index = 0; index < records.size(); ++index) {
        const std::string main = NamePart(records[index].maintype, kMainTypeBytes);
        std::string name = main + "." + NamePart(records[index].subtype, kSubTypeBytes);
        if (IsDeviceName(main)) name.insert(0, 1, '_');
        // '~' is never kept in a part, so "~INDEX" cannot meet another name.
        if (!taken.insert(Folded(name)).second) name.append("~").append(std::to_string(index));
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace varnelo::tool
