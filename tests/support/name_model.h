// The file names that extraction gives records, worked out here from the
// tags alone, as a model to hold the archive library's names against where
// no table lists them (fuzzing). The rules: each tag loses its trailing NUL
// and space bytes, every byte that is not a letter, a digit or one of
// - _ + = , @ is written %XX (upper-case hex), a tag with nothing left is
// "_"; "_" goes before a name whose part before the first dot is a Windows
// device name; a name that an earlier record has, ignoring case, gets
// "~INDEX" appended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

namespace varnelo::testing {

inline std::string ModelNamePart(const uint8_t *tag, size_t width) {
    static const char kHex[] = "0123456789ABCDEF";
    size_t len = width;
    while (len > 0 && (tag[len - 1] == 0 || tag[len - 1] == ' ')) --len;
    if (len == 0) return "_";
    std::string part;
    for (size_t i = 0; i < len; ++i) {
        const uint8_t b = tag[i];
        if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '+' || b == '=' || b == ',' || b == '@') {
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

// One name per record, in order; `tags` holds each record's 8 main type and
// 16 subtype bytes.
inline std::vector<std::string> ModelFileNames(const std::vector<std::pair<const uint8_t *, const uint8_t *>> &tags) {
    std::vector<std::string> names;
    std::unordered_set<std::string> taken;
    for (size_t index = 0; index < tags.size(); ++index) {
        const std::string main = ModelNamePart(tags[index].first, 8);
        std::string name = main + "." + ModelNamePart(tags[index].second, 16);
        const std::string stem = ModelLower(main);
        if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul" ||
            (stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
             stem[3] >= '0' && stem[3] <= '9'))
            name.insert(0, 1, '_');
        if (!taken.insert(ModelLower(name)).second) name.append("~").append(std::to_string(index));
        names.push_back(std::move(name));
    }
    return names;
}

} // namespace varnelo::testing
