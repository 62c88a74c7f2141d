// Tags as text, in-process. (The file names that extract-all makes from tags
// are the archive library's, tested with it over the shared name tables.)
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "archive/names.h"
#include "names.h"
#include "support/name_cases.h"

namespace {

using varnelo::tool::HexBytes;
using varnelo::tool::ParseTag;
using varnelo::tool::TagText;

std::string Text(const std::string &bytes, size_t width) {
    std::string field = bytes;
    field.resize(width, '\0');
    return TagText(reinterpret_cast<const uint8_t *>(field.data()), width);
}

TEST(TagText, EscapesWhatIsNotPrintable) {
    struct Case {
        std::string bytes;
        const char *text;
    } cases[] = {
        {"NOTE", "NOTE"},
        {"", "\\0"},                                // NULs only
        {std::string("A\0B", 3), "A\\0B"},          // a NUL inside stays
        {"a\\b", "a\\\\b"},
        {"\x01\x7f\x80\xff", "\\x01\\x7f\\x80\\xff"},
        {"\n\t", "\\x0a\\x09"},
        {"VIDEZOR ", "VIDEZOR\\x20"},               // trailing spaces stay visible
        {"a b  ", "a b\\x20\\x20"},
        {std::string("  \0x", 4), "  \\0x"},         // spaces before other bytes are plain
        {"%~\"'", "%~\"'"},
        // Plain UTF-8 as it is; with anything ambiguous or not plain, as
        // bytes.
        {"gr\xc3\xbc\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f" "e"},
        {"\xe6\x96\x87 \xce\xa9", "\xe6\x96\x87 \xce\xa9"},
        {"\xc3\xbc ", "\\xc3\\xbc\\x20"},              // a trailing space
        {"\xc3\xbc\\", "\\xc3\\xbc\\\\"},             // a backslash
        {std::string("\xc3\xbc\0a", 4), "\\xc3\\xbc\\0a"}, // a NUL inside
        {"\xc3\xbc\xff", "\\xc3\\xbc\\xff"},           // not UTF-8
        {"a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8bb"},      // a zero-width space
        {"\xe2\x80\xae" "ab", "\\xe2\\x80\\xaeab"},      // right-to-left override
        {"\xc2\x85", "\\xc2\\x85"},                      // C1 control
        {"\xef\xbb\xbf", "\\xef\\xbb\\xbf"},              // byte order mark
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},              // surrogate
    };
    for (const Case &c : cases) EXPECT_EQ(Text(c.bytes, 8), c.text) << c.text;
    EXPECT_EQ(Text("settings-full-16", 16), "settings-full-16"); // full width, no NUL
    EXPECT_EQ(Text("\xe6\x96\x87\xe5\xad\x97\xe6\x96\x87\xe5\xad\x97\xc3\xbc\xc3\xbc", 16),
              "\xe6\x96\x87\xe5\xad\x97\xe6\x96\x87\xe5\xad\x97\xc3\xbc\xc3\xbc");
}

// Every shown text of UTF-8 tags parses back to the same field: plain ones
// as their bytes, escaped ones through their escapes.
TEST(TagText, ShownUtf8ParsesBack) {
    for (const auto &[main, sub] : varnelo::testing::RandomNameTags()) {
        for (const std::string &tag : {main, sub}) {
            std::string field = tag;
            field.resize(16, '\0');
            const std::string text = TagText(reinterpret_cast<const uint8_t *>(field.data()), 16);
            std::string back, why;
            ASSERT_TRUE(ParseTag(text, 16, &back, &why)) << text << ": " << why;
            EXPECT_EQ(back.substr(0, 16), field) << text;
        }
    }
}

// A tag of UTF-8 that displays plainly and leaves nothing in doubt is shown
// as it is; one character that does not, anywhere, and the whole tag is
// shown byte by byte, as any other.
TEST(TagText, ShowsPlainUtf8AsItIs) {
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {"gr\xc3\xbc\xc3\x9f" "e", "gr\xc3\xbc\xc3\x9f" "e"},             // grüße
        {"\xe6\x96\x87\xe4\xbb\xb6", "\xe6\x96\x87\xe4\xbb\xb6"},       // 文件
        {"\xf0\x9f\x98\x80 ok", "\xf0\x9f\x98\x80 ok"},               // four bytes, a space inside
        {"caf\xc3\xa9\"", "caf\xc3\xa9\""},                         // a quote is plain (messages escape it)
        {"\xc3\xa9 ", "\\xc3\\xa9\\x20"},                           // a trailing space would look like padding
        {"\xc3\xa9\\", "\\xc3\\xa9\\\\"},                           // a backslash
        {std::string("\xc3\xa9\0x", 4), "\\xc3\\xa9\\0x"},            // a NUL inside
        {"\xc3\xa9\x01", "\\xc3\\xa9\\x01"},                         // C0
        {"\xc3\xa9\x7f", "\\xc3\\xa9\\x7f"},                         // DEL
        {"a\xc2\x85", "a\\xc2\\x85"},                               // C1 (U+0085)
        {"a\xc2\xa0" "b", "a\xc2\xa0" "b"},                            // U+00A0 shows as a space
        {"a\xe2\x80\x8b" "b", "a\\xe2\\x80\\x8b" "b"},                 // zero width space U+200B
        {"a\xe2\x80\x8f", "a\\xe2\\x80\\x8f"},                       // U+200F, the last of that run
        {"a\xe2\x80\xaa", "a\\xe2\\x80\\xaa"},                       // U+202A
        {"a\xe2\x80\xae", "a\\xe2\\x80\\xae"},                       // U+202E
        {"a\xe2\x80\xaf", "a\xe2\x80\xaf"},                         // U+202F is not a format character
        {"a\xe2\x81\xa0", "a\\xe2\\x81\\xa0"},                       // U+2060
        {"a\xe2\x81\xa9", "a\\xe2\\x81\\xa9"},                       // U+2069
        {"a\xe2\x80\xa8", "a\\xe2\\x80\\xa8"},                       // U+2028
        {"a\xe2\x80\xa9", "a\\xe2\\x80\\xa9"},                       // U+2029
        {"\xef\xbb\xbf" "a", "\\xef\\xbb\\xbf" "a"},                   // U+FEFF
        {"a\xef\xb7\x90", "a\\xef\\xb7\\x90"},                       // noncharacter U+FDD0
        {"a\xef\xbf\xbe", "a\\xef\\xbf\\xbe"},                       // noncharacter U+FFFE
        {"\xf0\x9f\xbf\xbf", "\\xf0\\x9f\\xbf\\xbf"},                 // noncharacter U+1FFFF
        {"\xc0\xaf", "\\xc0\\xaf"},                                 // overlong
        {"\xe0\x80\xaf", "\\xe0\\x80\\xaf"},                         // overlong, three bytes
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                         // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},                 // above U+10FFFF
        {"\xc3", "\\xc3"},                                         // cut short
        {"\xa9\xc3", "\\xa9\\xc3"},                                 // a lone continuation byte
    };
    for (const Case &c : cases) {
        const std::string text = Text(c.bytes, 8);
        EXPECT_EQ(text, c.text) << c.text;
        // Whatever form it takes, the text gives the bytes back.
        std::string back, why;
        ASSERT_TRUE(ParseTag(text, 8, &back, &why)) << c.text << ": " << why;
        std::string field = c.bytes;
        field.resize(8, '\0');
        EXPECT_EQ(back.substr(0, 8), field) << c.text;
    }
}

// Every byte value, in every place of the field, survives text and back.
TEST(TagText, ParseGivesBackTheFieldForEveryByte) {
    for (int b = 0; b < 256; ++b) {
        for (size_t at : {size_t{0}, size_t{3}, size_t{7}}) {
            std::string field(8, '\0');
            field[0] = 'k';
            field[at] = static_cast<char>(b);
            const std::string text = TagText(reinterpret_cast<const uint8_t *>(field.data()), 8);
            std::string back, why;
            ASSERT_TRUE(ParseTag(text, 8, &back, &why)) << text << ": " << why;
            ASSERT_EQ(back.size(), 9u);
            EXPECT_EQ(back.substr(0, 8), field) << "byte " << b << " at " << at << " as " << text;
            EXPECT_EQ(back[8], '\0');
        }
    }
}

TEST(ParseTag, PadsWithNulsAndTerminates) {
    std::string out, why;
    ASSERT_TRUE(ParseTag("intro", 16, &out, &why));
    EXPECT_EQ(out, std::string("intro") + std::string(12, '\0'));
    ASSERT_TRUE(ParseTag("", 8, &out, &why));
    EXPECT_EQ(out, std::string(9, '\0'));
    ASSERT_TRUE(ParseTag("\\xFf\\x00\\\\\\0", 8, &out, &why));
    EXPECT_EQ(out, std::string("\xff\0\\\0\0\0\0\0\0", 9));
    ASSERT_TRUE(ParseTag("12345678", 8, &out, &why)); // exactly the width
    EXPECT_EQ(out, std::string("12345678\0", 9));
}

TEST(ParseTag, RefusesBadText) {
    for (const char *bad : {"123456789", "\\", "ab\\", "\\q", "\\x", "\\x1", "\\xg0", "\\n", "\\x41\\x41\\x41\\x41\\x41\\x41\\x41\\x41\\x41"}) {
        std::string out = "untouched", why;
        EXPECT_FALSE(ParseTag(bad, 8, &out, &why)) << bad;
        EXPECT_FALSE(why.empty()) << bad;
        EXPECT_EQ(out, "untouched") << bad;
    }
}

TEST(HexBytes, TwoLowerCaseDigitsPerByte) {
    const uint8_t bytes[] = {0x00, 0x0a, 0xff, 0x42};
    EXPECT_EQ(HexBytes(bytes, 4), "000aff42");
    EXPECT_EQ(HexBytes(bytes, 0), "");
}

// The case folding table that the archive library's file names compare
// with (case_folding.inc) against the Unicode data that it is made from:
// the same C and S pairs in the same order, its version, and through the
// library's name functions every such pair one name, while the Turkic (T)
// and the full-only (F) foldings are not.
constexpr struct {
    uint32_t from, to;
} kCaseFoldingTable[] = {
#include "archive/case_folding.inc"
};

std::string Utf8(uint32_t cp) {
    std::string s;
    if (cp < 0x80) {
        s += static_cast<char>(cp);
    } else if (cp < 0x800) {
        s += static_cast<char>(0xC0 | cp >> 6);
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += static_cast<char>(0xE0 | cp >> 12);
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        s += static_cast<char>(0xF0 | cp >> 18);
        s += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        s += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return s;
}

bool SameName(const std::string &a, const std::string &b) {
    using varnelo::archive::NameHash;
    const bool same = varnelo::archive::SameNameIgnoringCase(a.data(), a.size(), b.data(), b.size());
    if (same) {
        EXPECT_EQ(NameHash(a.data(), a.size(), 7), NameHash(b.data(), b.size(), 7)) << a << " " << b;
    }
    return same;
}

TEST(CaseFolding, TableIsTheUnicodeData) {
    // Debian's copy, or the one that VARNELO_CASE_FOLDING_DATA names.
    const char *data = std::getenv("VARNELO_CASE_FOLDING_DATA");
    if (data == nullptr) data = "/usr/share/unicode/CaseFolding.txt";
    std::ifstream in(data);
    if (!in) GTEST_SKIP() << "no " << data << " (Debian package unicode-data): the case folding table is not checked";
    std::string version, line;
    std::getline(in, version);
    std::vector<std::pair<uint32_t, uint32_t>> simple; // C and S
    std::vector<std::pair<uint32_t, std::string>> others; // T, and F where no S is given
    std::vector<uint32_t> with_simple;
    while (std::getline(in, line)) {
        line = line.substr(0, line.find('#'));
        unsigned code = 0;
        char status = 0;
        char mapping[64] = {};
        if (std::sscanf(line.c_str(), "%x; %c; %63[0-9A-F ];", &code, &status, mapping) != 3) continue;
        std::string folded;
        std::istringstream cps(mapping);
        for (unsigned cp = 0; cps >> std::hex >> cp;) folded += Utf8(cp);
        if (status == 'C' || status == 'S') {
            simple.emplace_back(code, static_cast<uint32_t>(std::stoul(mapping, nullptr, 16)));
            with_simple.push_back(code);
        } else {
            others.emplace_back(code, folded);
        }
    }
    ASSERT_GT(simple.size(), 1000u) << data;

    // The table: made from this file, pair for pair.
    std::ifstream table_file(VARNELO_CASE_FOLDING_TABLE);
    std::string table_head;
    std::getline(table_file, table_head);
    EXPECT_NE(table_head.find(version.substr(version.find("CaseFolding-"))), std::string::npos)
        << table_head << " / " << version;
    std::vector<std::pair<uint32_t, uint32_t>> table;
    for (const auto &p : kCaseFoldingTable) table.emplace_back(p.from, p.to);
    EXPECT_EQ(table.size(), simple.size());
    EXPECT_TRUE(table == simple) << "case_folding.inc is not the C and S pairs of " << data
                                 << "; scripts/make_case_folding.py remakes it";

    // The library's names: a code point and its simple folding are one
    // name, inside a name too; upper case against lower case both ways.
    for (const auto &[from, to] : simple) {
        EXPECT_TRUE(SameName(Utf8(from), Utf8(to))) << std::hex << from;
        EXPECT_TRUE(SameName("a" + Utf8(to) + "~", "a" + Utf8(from) + "~")) << std::hex << from;
    }
    // A Turkic or a full folding alone is no simple one: "I" is not "ı",
    // "ß" is not "ss".
    size_t apart = 0;
    for (const auto &[from, folded] : others) {
        if (std::find(with_simple.begin(), with_simple.end(), from) != with_simple.end()) continue;
        EXPECT_FALSE(SameName(Utf8(from), folded)) << std::hex << from;
        ++apart;
    }
    EXPECT_GT(apart, 50u);
    EXPECT_FALSE(SameName("I", "\xc4\xb1"));
    EXPECT_TRUE(SameName("I", "i"));
}

} // namespace
