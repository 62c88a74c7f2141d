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
        // Spaces inside and printable ASCII that every system takes stay.
        {"a b", "c  d  ", "a b.c  d"},
        {"!#$&'()", "[]^`{};", "!#$&'().[]^`{};"},
        // Plain UTF-8 stays; a tag with anything else has all its bytes
        // above 0x7F escaped.
        {"TEXT", "gr\xc3\xbc\xc3\x9f" "e", "TEXT.gr\xc3\xbc\xc3\x9f" "e"},
        {"\xe6\x96\x87\xe5\xad\x97", "\xce\xa9 \xe2\x82\xac", "\xe6\x96\x87\xe5\xad\x97.\xce\xa9 \xe2\x82\xac"},
        {"\xc3\x9c\xff", "a\xe2\x80\x8b" "b", "%C3%9C%FF.a%E2%80%8Bb"},   // not UTF-8; a zero-width space
        {"\xef\xbb\xbf" "ab", "\xe2\x80\xae" "cd", "%EF%BB%BFab.%E2%80%AEcd"}, // BOM; right-to-left override
        {"\xc2\x85", "\xef\xbf\xbe", "%C2%85.%EF%BF%BE"},              // C1 control; noncharacter
        {"\xc0\xaf", "\xed\xa0\x80", "%C0%AF.%ED%A0%80"},              // overlong '/'; surrogate
        {"\xe2\x80\xa8", "\xef\xb7\x90", "%E2%80%A8.%EF%B7%90"},      // line separator; U+FDD0
        // Device names that UTF-8 and '$' make possible.
        {"COM\xc2\xb9", "x", "_COM\xc2\xb9.x"},
        {"lpt\xc2\xb3", "x", "_lpt\xc2\xb3.x"},
        {"conin$", "y", "_conin$.y"},
        {"CONOUT$", "", "_CONOUT$._"},
        {"COM\xc2\xb4", "x", "COM\xc2\xb4.x"}, // an acute accent: no device
    };
}

// Records whose names meet, exactly, in letter case only (Unicode simple
// case folding: U+00DC and U+00FC, KELVIN SIGN and 'k', U+1E9E and U+00DF,
// final and capital sigma), or once the padding is dropped, in table order;
// and the names they get.
inline std::vector<std::pair<std::string, std::string>> MeetingNameTags() {
    return {{"NOTE", "intro"},
            {"NOTE", "intro"},
            {"note", "INTRO"},
            {"NOTE ", "intro  "},
            {"other", "x"},
            {"NOTE", "intro"},
            {"\xc3\x9c", "x"},
            {"\xc3\xbc", "X"},
            {"\xe2\x84\xaa", "v"},
            {"k", "v"},
            {"s", "\xe1\xba\x9e"},
            {"S", "\xc3\x9f"},
            {"\xcf\x82", "a"},
            {"\xce\xa3", "A"},
            {"\xc3\xbc", "y"}, // no twin: U+00FC alone with "y"
            {"\xc3\xbd", "x"}}; // U+00FD is no case of U+00FC
}
inline std::vector<std::string> MeetingNames() {
    return {"NOTE.intro",      "NOTE.intro~1", "note.INTRO~2",      "NOTE.intro~3",       "other.x",
            "NOTE.intro~5",    "\xc3\x9c.x",   "\xc3\xbc.X~7",      "\xe2\x84\xaa.v",      "k.v~9",
            "s.\xe1\xba\x9e",   "S.\xc3\x9f~11",  "\xcf\x82.a",         "\xce\xa3.A~13",        "\xc3\xbc.y",
            "\xc3\xbd.x"};
}

// 3000 records of random tags (main type bytes from a few values, among
// them NUL, '.' and '\\'), every seventh a copy of the one before; and 3000
// of UTF-8 texts made of a few characters, case twins among them, with
// now and then a byte that spoils them.
inline std::vector<std::pair<std::string, std::string>> RandomNameTags() {
    std::vector<std::pair<std::string, std::string>> records;
    uint32_t seed = 12345;
    auto next = [&seed] { return static_cast<uint8_t>((seed = seed * 1103515245 + 12345) >> 24); };
    for (int i = 0; i < 3000; ++i) {
        std::string main(8, '\0'), sub(16, '\0');
        for (char &b : main) b = static_cast<char>(next() % 6 * 46);
        for (char &b : sub) b = static_cast<char>(next());
        if (i % 7 == 0 && !records.empty()) {
            records.push_back(records.back()); // duplicates
            continue;
        }
        records.emplace_back(main, sub);
    }
    static const char *const kPieces[] = {"\xc3\x9c", "\xc3\xbc", "u",   "U",    "\xe2\x84\xaa", "k", "K", " ",
                                          "\xce\xa3", "\xcf\x82", "\xcf\x83", ".", "~",    "%",          "\xff", "\xe2\x80\x8b"};
    for (int i = 0; i < 3000; ++i) {
        std::string tags[2];
        for (int t = 0; t < 2; ++t) {
            const size_t width = t == 0 ? 8 : 16;
            const int pieces = next() % 4;
            for (int p = 0; p < pieces; ++p) {
                const std::string piece = kPieces[next() % 16];
                if (tags[t].size() + piece.size() <= width) tags[t] += piece;
            }
        }
        records.emplace_back(tags[0], tags[1]);
    }
    return records;
}

} // namespace varnelo::testing
