// Hostile tags and the file names that extraction must give them, shared by
// the archive library's name tests and the tool's, so that every host that
// extracts is held to the same table.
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
        // UTF-8 that displays plainly, spaces inside and the punctuation that
        // every system takes stay as they are; a space that starts the name
        // does not.
        {"caf\xc3\xa9", "a b", "caf\xc3\xa9.a b"},
        {"\xe6\x96\x87\xe4\xbb\xb6", "\xce\xa3 \xe2\x82\xac", "\xe6\x96\x87\xe4\xbb\xb6.\xce\xa3 \xe2\x82\xac"},
        {" lead", " x", "%20lead. x"},
        {"!#$&'()", ";[]^`{}", "!#$&'().;[]^`{}"},
        // Characters that do not show as what they are, and bytes that are
        // not UTF-8, byte by byte.
        {"a\xe2\x80\x8b", "\xe2\x80\xae" "b", "a%E2%80%8B.%E2%80%AEb"},
        {"\xc2\x85x", "\xef\xbb\xbf", "%C2%85x.%EF%BB%BF"},
        {"\xc3(", "\xed\xa0\x80\xc0\xaf", "%C3(.%ED%A0%80%C0%AF"},
        {"x\xef\xbf\xbe", "\xef\xb7\x90", "x%EF%BF%BE.%EF%B7%90"},
        // Device names that UTF-8 and the kept punctuation make possible.
        {"COM\xc2\xb9", "x", "_COM\xc2\xb9.x"},
        {"lpt\xc2\xb3", "x", "_lpt\xc2\xb3.x"},
        {"conin$", "y", "_conin$.y"},
        {"CONOUT$", "y", "_CONOUT$.y"},
        {"COM\xc2\xb4", "z", "COM\xc2\xb4.z"}, // an accent, not a superscript digit
    };
}

// Records whose names meet, exactly, in letter case only, or once the
// padding is dropped, in table order; and the names they get.
inline std::vector<std::pair<std::string, std::string>> MeetingNameTags() {
    return {{"NOTE", "intro"}, {"NOTE", "intro"},  {"note", "INTRO"},
            {"NOTE ", "intro  "}, {"other", "x"}, {"NOTE", "intro"},
            // Equal under simple case folding: U and u with diaeresis, capital
            // sigma and final sigma, K and the Kelvin sign; sharp s and "ss"
            // are not (that is full folding).
            {"\xc3\x9c", "x"}, {"\xc3\xbc", "X"}, {"\xce\xa3", "a"}, {"\xcf\x82", "A"},
            {"stra\xc3\x9f" "e", "x"}, {"strasse", "x"}, {"K", "k"}, {"\xe2\x84\xaa", "K"}};
}
inline std::vector<std::string> MeetingNames() {
    return {"NOTE.intro", "NOTE.intro~1", "note.INTRO~2", "NOTE.intro~3", "other.x", "NOTE.intro~5",
            "\xc3\x9c.x", "\xc3\xbc.X~7", "\xce\xa3.a", "\xcf\x82.A~9",
            "stra\xc3\x9f" "e.x", "strasse.x", "K.k", "\xe2\x84\xaa.K~13"};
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
