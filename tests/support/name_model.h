// The file names that extraction gives records, worked out here from the
// tags alone, as a model to hold the archive library's names against where
// no table lists them (fuzzing). The rules: each tag loses its trailing NUL
// and space bytes, a tag with nothing left is "_"; characters of UTF-8 that
// display plainly are kept, and so is printable ASCII but for / \ : * ? "
// < > | % . ~ and a space that starts the name; every other byte is %XX
// (upper-case hex). "_" goes before a name whose part before the first dot
// is a Windows device name; a name that an earlier record has, equal under
// simple case folding (the library's table of it, from the Unicode data),
// gets "~INDEX" appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace varnelo::testing {

// The UTF-8 character at `s[at]`: its length (0 when it is none) and code
// point.
inline size_t ModelDecode(const std::string &s, size_t at, uint32_t *cp) {
    const auto b = [&](size_t k) { return static_cast<uint8_t>(s[at + k]); };
    const size_t left = s.size() - at;
    if (b(0) < 0x80) return *cp = b(0), 1;
    const size_t n = b(0) >= 0xF0 ? 4 : b(0) >= 0xE0 ? 3 : b(0) >= 0xC0 ? 2 : 0;
    if (n == 0 || left < n || b(0) > 0xF4) return 0;
    uint32_t v = b(0) & (0x7Fu >> n);
    for (size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        v = v << 6 | (b(k) & 0x3Fu);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (v < least[n] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    return *cp = v, n;
}

inline bool ModelPlain(uint32_t cp) {
    const bool format = (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x202A && cp <= 0x202E) ||
                        (cp >= 0x2060 && cp <= 0x2069) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
    const bool nonchar = (cp >= 0xFDD0 && cp <= 0xFDEF) || (cp & 0xFFFE) == 0xFFFE;
    return cp >= 0xA0 && !format && !nonchar;
}

inline std::string ModelNamePart(const uint8_t *tag, size_t width, bool first) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) return "_";
    const std::string bytes(reinterpret_cast<const char *>(tag), len);
    std::string part;
    for (size_t i = 0; i < len;) {
        uint32_t cp = 0;
        const size_t n = ModelDecode(bytes, i, &cp);
        bool kept = false;
        if (n == 1) kept = cp >= 0x20 && cp < 0x7F && std::string("/\\:*?\"<>|%.~").find(static_cast<char>(cp)) ==
                           std::string::npos && !(first && i == 0 && cp == ' ');
        else if (n > 1) kept = ModelPlain(cp);
        const size_t take = n > 0 ? n : 1;
        for (size_t k = 0; k < take; ++k) {
            const auto b = static_cast<uint8_t>(bytes[i + k]);
            if (kept) {
                part += static_cast<char>(b);
            } else {
                part += '%';
                part += kHex[b >> 4];
                part += kHex[b & 15];
            }
        }
        i += take;
    }
    return part;
}

// A name as the characters it is compared by: folded code points, a byte
// that is not UTF-8 as itself past every code point.
inline std::vector<uint32_t> ModelFoldedName(const std::string &name) {
    static const std::map<uint32_t, uint32_t> folds = [] {
        static const std::pair<uint32_t, uint32_t> table[] = {
#include "archive/case_folding.inc"
        };
        return std::map<uint32_t, uint32_t>(std::begin(table), std::end(table));
    }();
    std::vector<uint32_t> out;
    for (size_t at = 0; at < name.size();) {
        uint32_t cp = 0;
        const size_t n = ModelDecode(name, at, &cp);
        if (n == 0) {
            out.push_back(0x110000u + static_cast<uint8_t>(name[at++]));
            continue;
        }
        const auto f = folds.find(cp);
        out.push_back(f != folds.end() ? f->second : cp);
        at += n;
    }
    return out;
}

inline bool ModelDeviceName(std::string stem) {
    for (char &ch : stem)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    static const std::set<std::string> devices = {
        "con", "prn", "aux", "nul", "conin$", "conout$",
        "com\xc2\xb9", "com\xc2\xb2", "com\xc2\xb3", "lpt\xc2\xb9", "lpt\xc2\xb2", "lpt\xc2\xb3"};
    if (devices.count(stem) != 0) return true;
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) && stem[3] >= '0' &&
           stem[3] <= '9';
}

// One name per record, in order; `tags` holds each record's 8 main type and
// 16 subtype bytes.
inline std::vector<std::string> ModelFileNames(const std::vector<std::pair<const uint8_t *, const uint8_t *>> &tags) {
    std::vector<std::string> names;
    std::set<std::vector<uint32_t>> taken;
    for (size_t index = 0; index < tags.size(); ++index) {
        const std::string main = ModelNamePart(tags[index].first, 8, true);
        std::string name = main + "." + ModelNamePart(tags[index].second, 16, false);
        if (ModelDeviceName(main)) name.insert(0, 1, '_');
        if (!taken.insert(ModelFoldedName(name)).second) name.append("~").append(std::to_string(index));
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace varnelo::testing
