// Tags as text and file names made from tags, in-process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>

#include "names.h"
#include "support/name_cases.h"

namespace {

using varnelo::tool::HexBytes;
using varnelo::tool::ItemFileNames;
using varnelo::tool::ParseTag;
using varnelo::tool::RecordTags;
using varnelo::tool::TagText;

std::string Text(const std::string &bytes, size_t width) {
    std::string field = bytes;
    field.resize(width, '\0');
    return TagText(reinterpret_cast<const uint8_t *>(field.data()), width);
}

RecordTags Tags(const std::string &main, const std::string &sub) {
    RecordTags t{};
    std::memcpy(t.maintype, main.data(), std::min(main.size(), sizeof t.maintype));
    std::memcpy(t.subtype, sub.data(), std::min(sub.size(), sizeof t.subtype));
    return t;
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
    };
    for (const Case &c : cases) EXPECT_EQ(Text(c.bytes, 8), c.text) << c.text;
    EXPECT_EQ(Text("settings-full-16", 16), "settings-full-16"); // full width, no NUL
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

TEST(ItemFileNames, MapsTagsToSafeNames) {
    const std::vector<varnelo::testing::NameCase> cases = varnelo::testing::HostileNameCases();
    std::vector<RecordTags> records;
    for (const auto &c : cases) records.push_back(Tags(c.main, c.sub));
    const std::vector<std::string> names = ItemFileNames(records);
    ASSERT_EQ(names.size(), cases.size());
    for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(names[i], cases[i].name) << i;
}

// Records whose names meet, exactly or only in letter case, or after the
// padding is dropped, keep the first name and get the index after it.
TEST(ItemFileNames, LaterSameNamesGetTheirIndex) {
    std::vector<RecordTags> records;
    for (const auto &[main, sub] : varnelo::testing::MeetingNameTags()) records.push_back(Tags(main, sub));
    EXPECT_EQ(ItemFileNames(records), varnelo::testing::MeetingNames());
}

// Whatever the bytes, a name is a single safe path component, and all are
// distinct ignoring case.
TEST(ItemFileNames, EveryNameIsOneSafeComponent) {
    std::vector<RecordTags> records;
    for (const auto &[main, sub] : varnelo::testing::RandomNameTags()) records.push_back(Tags(main, sub));
    std::set<std::string> seen;
    for (const std::string &name : ItemFileNames(records)) {
        ASSERT_FALSE(name.empty());
        EXPECT_NE(name, ".");
        EXPECT_NE(name, "..");
        EXPECT_EQ(name.find(".."), std::string::npos) << name;
        EXPECT_NE(name.front(), '.') << name;
        EXPECT_NE(name.back(), '.') << name;
        EXPECT_NE(name.back(), ' ') << name;
        for (char ch : name) {
            const auto b = static_cast<unsigned char>(ch);
            EXPECT_TRUE(b > ' ' && b < 0x7F && std::strchr("/\\:*?\"<>|", ch) == nullptr) << name;
        }
        std::string lower = name;
        for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_TRUE(seen.insert(lower).second) << name;
    }
}

} // namespace
