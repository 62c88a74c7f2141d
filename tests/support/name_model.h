// The file names that extraction gives records, worked out here from the
// tags alone with the C++ library, as a model to hold the archive library's
// names against where no table lists them (fuzzing). The rules: each tag
// loses its trailing NUL and space bytes, and a tag with nothing left is
// "_"; printable ASCII stays but for / \ : * ? " < > | . % ~, which are
// written %XX (upper-case hex) as control bytes and DEL are; a tag of plain
// UTF-8 (archive/unicode.h) keeps its other bytes, any other tag has its
// bytes above 0x7F written %XX; "_" goes before a name whose part before the
// first dot is a Windows device name; a name that an earlier record has,
// under simple case folding, gets "~INDEX" appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "archive/unicode.h"

namespace varnelo::testing {

inline std::string ModelNamePart(const uint8_t *tag, size_t width) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) return "_";
    const bool utf8 = varnelo::archive::IsPlainUtf8(tag, len);
    std::string part;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = tag[i];
        const bool kept = b >= 0x80 ? utf8 : b >= ' ' && b < 0x7F && std::strchr("/\\:*?\"<>|.%~", b) == nullptr;
        if (kept) {
            part += static_cast<char>(b);
        } else {
            part += '%';
            part += kHex[b >> 4];
            part += kHex[b & 15];
        }
    }
    return part;
}

inline std::string ModelLower(std::string text) {
    for (char &ch : text)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    return text;
}

// A name with every character replaced by its simple case folding: the key
// under which equal names meet.
inline std::u32string ModelFolded(const std::string &name) {
    std::u32string out;
    const auto *s = reinterpret_cast<const uint8_t *>(name.data());
    for (size_t at = 0; at < name.size();) {
        uint32_t cp = 0;
        size_t n = varnelo::archive::DecodeUtf8(s + at, name.size() - at, &cp);
        if (n == 0) {
            cp = 0x110000u + s[at];
            n = 1;
        }
        out += static_cast<char32_t>(varnelo::archive::SimpleFold(cp));
        at += n;
    }
    return out;
}

// True when `main` (a name's part before its first dot) names a Windows
// device: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM and LPT with a digit or
// a superscript 1, 2 or 3.
inline bool ModelIsDevice(const std::string &main) {
    const std::string s = ModelLower(main);
    if (s == "con" || s == "prn" || s == "aux" || s == "nul" || s == "conin$" || s == "conout$") return true;
    if (s.compare(0, 3, "com") != 0 && s.compare(0, 3, "lpt") != 0) return false;
    const std::string rest = s.substr(3);
    return (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') || rest == "\xC2\xB9" || rest == "\xC2\xB2" ||
           rest == "\xC2\xB3";
}

// One name per record, in order; `tags` holds each record's 8 main type and
// 16 subtype bytes.
inline std::vector<std::string> ModelFileNames(const std::vector<std::pair<const uint8_t *, const uint8_t *>> &tags) {
    std::vector<std::string> names;
    std::set<std::u32string> taken;
    for (size_t index = 0; index < tags.size(); ++index) {
        const std::string main = ModelNamePart(tags[index].first, 8);
        std::string name = main + "." + ModelNamePart(tags[index].second, 16);
        if (ModelIsDevice(main)) name.insert(0, 1, '_');
        if (!taken.insert(ModelFolded(name)).second) name.append("~").append(std::to_string(index));
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace varnelo::testing
