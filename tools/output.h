// What the commands print: aligned tables and text for the terminal.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace varnelo::tool {

// A table of text columns, two spaces apart, each as wide as its widest
// cell; the last column is never padded, so no line ends in spaces.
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

    // A table too long to hold is printed in two passes instead: Measure()
    // every row, which widens the columns to fit it without keeping it, then
    // Heading() and Line() of every row again, at the widths measured.
    void Measure(const std::vector<std::string> &cells);
    std::string Heading() const;
    std::string Line(const std::vector<std::string> &cells) const;

private:
    // One line of `cells` at the widths in `width`, ending in "\n".
    std::string Format(const std::vector<size_t> &width, const std::vector<std::string> &cells) const;

    std::vector<Column> columns_;
    std::vector<std::vector<std::string>> rows_;
    std::vector<size_t> measured_; // per column: the widest cell measured, the heading included
};

// The columns that `text` takes on a terminal: a character of UTF-8 one,
// an East Asian wide or full-width one two, a combining mark none; a byte
// that is not UTF-8 one.
size_t DisplayWidth(std::string_view text);

// "1 byte", "2 bytes": `n` with the noun's singular form `one` when it is
// 1, its plural `more` otherwise.
std::string Counted(uint64_t n, const char *one, const char *more);

// The length of the valid UTF-8 sequence at the start of `s` (not empty);
// 0 when it is not one, with `*bad` set to the length of the maximal
// invalid subpart (at least 1), which one U+FFFD replaces.
size_t Utf8Length(std::string_view s, size_t *bad);

// True when `bytes` is valid UTF-8 throughout.
bool IsUtf8(std::string_view bytes);

// What a progress line tells.
struct ProgressFigures {
    uint64_t done = 0;       // bytes so far
    uint64_t total = 0;      // bytes in all
    double seconds = 0;      // since the bytes began to come; 0 when unknown: no rate, no time left
    std::string_view label;  // the record being read or written; may be empty
};

// The bar's line on a terminal `columns` wide, for example
// "NOTES.intro  41% [########......]  5.0 of 12.0 MiB    48.3 MiB/s   0:02 left":
// the label, the percentage, a bar that takes the width the other parts
// leave, the byte counts, the rate and the time left. It fits in
// columns - 1 characters (the last column is left free, so the line never
// wraps): the rate goes first, then the counts, the label (shortened to
// "..." first), the time left, then the bar narrows from 10 to 5, down to
// the percentage alone; "" when not even that fits. The label's control
// characters and bytes that are not UTF-8 are shown as '?'.
std::string ProgressLine(const ProgressFigures &figures, int columns);

// The line for `done` of `total` bytes, without a label or timing.
std::string ProgressLine(uint64_t done, uint64_t total, int columns);

} // namespace varnelo::tool
