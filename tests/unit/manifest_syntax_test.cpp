// The manifest's JSON faults, each told by its line in the manifest's own
// words, from a text and from a file read a few bytes at a time; and the
// number forms that are a field's fault rather than a syntax error.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "repack/repack.h"

namespace {

using namespace varnelo;

// A file that delivers three bytes a call.
class Trickle : public repack::RawSource {
  public:
    explicit Trickle(std::string text) : text_(std::move(text)) {}
    uint64_t Size() const override { return text_.size(); }
    bool Read(uint64_t position, void *buffer, size_t length, size_t *got, std::string *) override {
        *got = position >= text_.size() ? 0 : std::min<size_t>({length, text_.size() - position, 3});
        std::memcpy(buffer, text_.data() + position, *got);
        return true;
    }

  private:
    std::string text_;
};

// The manifest of an empty plain container, with `from` replaced by `to`.
std::string Sample(const std::string &from = "", const std::string &to = "") {
    repack::Manifest m;
    m.filesize = 80;
    std::memcpy(m.header, "IMAGEWTY", 8);
    std::string text = repack::ManifestText(m);
    if (!from.empty()) {
        const size_t at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        if (at != std::string::npos) text.replace(at, from.size(), to);
    }
    return text;
}

TEST(ManifestSyntax, FaultsAreToldByLine) {
    std::string deep_object = "{";
    for (int i = 0; i < 16; ++i) deep_object += "\"a\": {";
    deep_object += "\"b\"\n:\n 1";
    struct Case {
        std::string text;
        std::string message; // what the reading says, whole
    } cases[] = {
        {"  \n\n  ", "3: the manifest ends where a value is needed"},
        {std::string("\0", 1), std::string("1: unexpected '\0'", 17)},
        {"{\"format\": \"caf\\u00e9\"}", "1: only ASCII characters may be escaped with \\u here"},
        {"{\"format\": \"a\\u0041\",\n\"format\": 1}", "2: the field \"format\" is given twice"},
        {"{\"format\": \"a\nb\"}", "1: a control character inside a string"},
        {std::string("{\"format\": \"a\0b\"}", 17), "1: a control character inside a string"},
        {std::string("{\"format\": 1}\n\0", 15), "2: text after the end of the manifest"},
        {"{\"format\": \"\\x\"}", "1: unknown escape \\x"},
        {"{\"format\": \"\\u12g4\"}", "1: a \\u escape needs four hex digits"},
        {"{\"format\": \"abc", "1: a string is not closed"},
        {"{\"format\":\n -}", "2: a number needs digits"},
        {"{\"format\":\n tru}", "2: unexpected 't'"},
        {"{\"format\": 1 2}", "1: ',' or '}' is needed after a field"},
        {"[1 2]", "1: ',' or ']' is needed after a list entry"},
        {"[1,\n]", "2: unexpected ']'"},
        {"{\"format\" 1}", "1: ':' is needed after the field name"},
        {"{\"format\": 1,\n 2}", "2: a field name in quotes is needed"},
        {"{\"format\": [1, 2", "1: a list is not closed"},
        {"{\"format\": {\"a\": 1", "1: an object is not closed"},
        // Seventeen levels inside the outermost value are too many, told
        // where the first value too deep would begin.
        {"{\"format\": " + std::string(16, '[') + "\n  [1]" + std::string(17, ']') + "}", "2: nested too deeply"},
        {"{\"format\": " + std::string(15, '[') + "[]" + std::string(15, ']') + "}", "1: version: missing"},
        {deep_object, "2: nested too deeply"},
        // Numbers in forms JSON does not have are a field's fault.
        {Sample("\"version\": 1", "\"version\": 1."), "3: version: a whole number from 0 to 4294967295 is needed"},
        {Sample("\"version\": 1", "\"version\": 1e"), "3: version: a whole number from 0 to 4294967295 is needed"},
        {Sample("\"size\": 80", "\"size\": 1" + std::string(400, '0')),
         "5: size: a whole number from 0 to 9223372036854775807 is needed"},
        {Sample("\"size\": 80", "\"size\": 8.0.0e+-"), "5: size: a whole number from 0 to 9223372036854775807 is needed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        repack::Manifest m;
        std::string why, from_file;
        bool unreadable = true;
        EXPECT_FALSE(repack::ParseManifest(c.text, &m, &why));
        EXPECT_EQ(why, c.message);
        EXPECT_FALSE(repack::ReadManifest(std::make_shared<Trickle>(c.text), &m, &from_file, &unreadable));
        EXPECT_FALSE(unreadable);
        EXPECT_EQ(from_file, c.message);
    }
}

// Leading zeros have always been read as the number's digits.
TEST(ManifestSyntax, LeadingZerosReadAsTheNumber) {
    repack::Manifest m;
    std::string why;
    ASSERT_TRUE(repack::ParseManifest(Sample("\"size\": 80", "\"size\": 0080"), &m, &why)) << why;
    EXPECT_EQ(m.filesize, 80u);
    EXPECT_EQ(repack::ManifestText(m), Sample());
}

} // namespace
