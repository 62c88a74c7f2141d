// JSON text as the commands print it, written while it is made: to a
// stream through a buffer of fixed size, or onto the end of a string.
// Nothing of what was written is kept, so a listing of any length takes
// the same memory.
//
// The layout is chosen per object or array: kLines puts each member on a
// line of its own, indented by two spaces per level, and the closing
// bracket on its own line; kInline keeps the members on one line,
// separated by ", ". An empty one is "{}" or "[]" either way. A key is
// followed by ": ", and the outermost value by a line feed.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::tool {

class JsonWriter {
public:
    enum Layout { kLines, kInline };

    // Writes to `out`; what is buffered goes out at the end of the outermost
    // value, at Flush and when the writer is destroyed. Errors stay in
    // `out`'s error indicator, for the caller's ferror.
    explicit JsonWriter(std::FILE *out);
    // Appends to `*out`.
    explicit JsonWriter(std::string *out);
    ~JsonWriter();
    JsonWriter(const JsonWriter &) = delete;
    JsonWriter &operator=(const JsonWriter &) = delete;

    void BeginObject(Layout layout);
    void EndObject();
    void BeginArray(Layout layout);
    void EndArray();
    // A member's name (in an object, before its value): printable ASCII
    // without a quote or backslash, written as it is.
    void Key(std::string_view name);
    void String(std::string_view bytes);
    void Number(uint64_t value);
    void Bool(bool value);
    void Null();

    // Writes out what the buffer holds (to a stream).
    void Flush();

private:
    struct Level {
        Layout layout;
        bool any; // a member written already
    };

    void BeforeValue();
    void Begin(Layout layout, char bracket);
    void End(char bracket);
    void Put(std::string_view text);
    void Flow(); // writes the buffer out once it is full

    std::FILE *stream_ = nullptr;
    std::string *target_; // the string written to: the caller's, or buffer_
    std::string buffer_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};

// `bytes` as a JSON string, quotes included: valid UTF-8 passes as it is,
// every maximal run of bytes that is not valid UTF-8 becomes one U+FFFD,
// quote, backslash and control characters are escaped.
std::string JsonString(std::string_view bytes);

} // namespace varnelo::tool
