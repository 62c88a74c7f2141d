// What the commands print: aligned tables and JSON text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::tool {

// The columns that `text` takes on a terminal: one per character of UTF-8,
// two for an East Asian wide one, none for a combining mark; one for each
// byte that is not UTF-8.
size_t Columns(std::string_view text);

// A table of text columns, two spaces apart, each as wide as its widest
// cell (in terminal columns); the last column is never padded, so no line
// ends in spaces.
class Table {
public:
    enum Align { kLeft, kRight };
    struct Column {
        std::string heading;
        Align align;
    };

    explicit Table(std::vector<Column> columns);

    // Adds a row of one cell per column.
    void Add(std::vector<std::string> cells);

    bool Empty() const { return rows_.empty(); }

    // The heading line and every row, each ending in "\n".
    std::string Text() const;

private:
    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
};

// "1 byte", "2 bytes": `n` with the noun's singular form `one` when it is
// 1, its plural `more` otherwise.
std::string Counted(uint64_t n, const char *one, const char *more);

// `bytes` as a JSON string, quotes included: valid UTF-8 passes as it is,
// every maximal run of bytes that is not valid UTF-8 becomes one U+FFFD,
// quote, backslash and control characters are escaped.
std::string JsonString(std::string_view bytes);

// True when `bytes` is valid UTF-8 throughout.
bool IsUtf8(std::string_view bytes);

// The bar's line for `done` of `total` bytes on a terminal `columns` wide:
// "42% [#####.....] 5.0 of 12.0 MiB", shortened to fit in columns - 1
// characters (the last column is left free, so the line never wraps): the
// byte counts go first, then the bar narrows, down to the percentage alone;
// "" when not even that fits.
std::string ProgressLine(uint64_t done, uint64_t total, int columns);

} // namespace varnelo::tool
