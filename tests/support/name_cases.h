// Hostile tags and the file names that extraction must give them, shared by
// the tool's name tests and the archive library's, so that both rules are
// held to the same table.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace varnelo::testing {

struct NameCase {
    std::string main, sub; // raw tag bytes, NUL-padded to 8 and 16 when used
    const char *name;      // the file name, as the only record with these tags
};

// One record each: separators, dots, device names, escapes, padding.
inline std::vector<NameCase> HostileNameCases() {
    return {
        {"NOTE", "intro", "NOTE.intro"},
        {"MEADOW  ", "settings-full-16", "MEADOW.settings-full-16"},
        {"../..", "etc/pass", "%2E%2E%2F%2E%2E.etc%2Fpass"},
        {"a\\b", "c:d*?", "a%5Cb.c%3Ad%2A%3F"},
        {"..", ".", "%2E%2E.%2E"},
        {"", "", "_._"},
        {std::string("A\0B", 3), std::string("\0\0c", 3), "A%00B.%00%00c"},
        {"x\x01\n", "\x7f\xff", "x%01%0A.%7F%FF"},
        {"CON", "", "_CON._"},
        {"nul", "x", "_nul.x"},
        {"Com1", "y", "_Com1.y"},
        {"LPT9 ", "z. ", "_LPT9.z%2E"},
        {"COM10", "y", "COM10.y"}, // not a device
        {"CONX", "y", "CONX.y"},
        {"50%", "a~b", "50%25.a%7Eb"},
        {"-_+=,@", "<>|\"", "-_+=,@.%3C%3E%7C%22"},
    };
}

// Records whose names meet, exactly, in letter case only, or once the
// padding is dropped, in table order; and the names they get.
inline std::vector<std::pair<std::string, std::string>> MeetingNameTags() {
    return {{"NOTE", "intro"}, {"NOTE", "intro"},  {"note", "INTRO"},
            {"NOTE ", "intro  "}, {"other", "x"}, {"NOTE", "intro"}};
}
inline std::vector<std::string> MeetingNames() {
    return {"NOTE.intro", "NOTE.intro~1", "note.INTRO~2", "NOTE.intro~3", "other.x", "NOTE.intro~5"};
}

// 3000 records of random tags (main type bytes from a few values, among
// them NUL, '.' and '\\'), every seventh a copy of the one before.
inline std::vector<std::pair<std::string, std::string>> RandomNameTags() {
    std::vector<std::pair<std::string, std::string>> records;
    uint32_t seed = 12345;
    for (int i = 0; i < 3000; ++i) {
        std::string main(8, '\0'), sub(16, '\0');
        for (char &b : main) b = static_cast<char>(static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24) % 6 * 46);
        for (char &b : sub) b = static_cast<char>(static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24));
        if (i % 7 == 0 && !records.empty()) {
            records.push_back(records.back()); // duplicates
            continue;
        }
        records.emplace_back(main, sub);
    }
    return records;
}

} // namespace varnelo::testing
