// Tables and text for the terminal.
#include "output.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "names.h"

namespace varnelo::tool {

// The length of the valid UTF-8 sequence at the start of `s`; 0 when it is
// not one, with `*bad` set to the length of the maximal invalid subpart
// (at least 1), which one U+FFFD replaces.
size_t Utf8Length(std::string_view s, size_t *bad) {
    // Reads the first byte unchecked, so `s` must not be empty; the loops that call this stop at
    // the end of their text before that can happen.
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b0 < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong forms of ASCII. They fall to
    // the last branch, as do stray continuation bytes 80 to BF.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        if (b0 == 0xE0) lo = 0xA0; // no overlong forms
        if (b0 == 0xED) hi = 0x9F; // no surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F; // nothing past U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    // At a failure `i` counts the bytes that still formed a valid start, and the failing byte is
    // not among them. For E2 82 41 the third byte fails, so `*bad` is 2 and the caller reads 41
    // again as a character of its own.
    for (size_t i = 1; i < need; ++i) {
        const auto b = i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
        const bool ok = i < s.size() && (i == 1 ? b >= lo && b <= hi : b >= 0x80 && b <= 0xBF);
        if (!ok) {
            *bad = i;
            return 0;
        }
    }
    return need;
}

size_t DisplayWidth(std::string_view text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        uint32_t cp = 0;
        const size_t n = NextCodePoint(text, at, &cp);
        // Stepping a single byte keeps the loop moving and counts a column for each such byte,
        // whereas JsonString replaces a whole bad run at once.
        if (n == 0) {
            ++width;
            ++at;
            continue;
        }
        at += n;
        const bool combining = (cp >= 0x0300 && cp <= 0x036F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
                               (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
                               (cp >= 0xFE20 && cp <= 0xFE2F);
        const bool wide = (cp >= 0x1100 && cp <= 0x115F) || (cp >= 0x2E80 && cp <= 0x303E) ||
                          (cp >= 0x3041 && cp <= 0x33FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
                          (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xA000 && cp <= 0xA4CF) ||
                          (cp >= 0xAC00 && cp <= 0xD7A3) || (cp >= 0xF900 && cp <= 0xFAFF) ||
                          (cp >= 0xFE30 && cp <= 0xFE4F) || (cp >= 0xFF00 && cp <= 0xFF60) ||
                          (cp >= 0xFFE0 && cp <= 0xFFE6) || (cp >= 0x1F300 && cp <= 0x1F64F) ||
                          (cp >= 0x1F900 && cp <= 0x1F9FF) || (cp >= 0x20000 && cp <= 0x3FFFD);
        // Combining is tested first. "e" followed by U+0301 adds 1 and 0, while U+4E2D adds 2.
        width += combining ? 0 : wide ? 2 : 1;
    }
    return width;
}

std::string Counted(uint64_t n, const char *one, const char *more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {
    // Reads the member, since the parameter has been moved from. From here on `measured_` has one
    // entry per column, which Format needs when it indexes `width`.
    for (const Column &c : columns_) measured_.push_back(c.heading.size());
}

void Table::Add(std::vector<std::string> cells) {
    // A short row is filled with empty cells and surplus cells are dropped, so Text() can index
    // the widths by cell without a check.
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

std::string Table::Format(const std::vector<size_t> &width, const std::vector<std::string> &cells) const {
    std::string out;
    for (size_t i = 0; i < columns_.size(); ++i) {
        static const std::string kNone;
        // Line() passes its cells on as they come, so a missing one is taken as empty here.
        const std::string &text = i < cells.size() ? cells[i] : kNone;
        const bool last = i + 1 == columns_.size();
        const size_t shown = DisplayWidth(text);
        // Padding counts terminal columns, not bytes: two wide characters of 6 bytes in a column
        // of 6 get 2 spaces. The comparison keeps the unsigned subtraction from wrapping when a
        // cell is wider than its column, as an unmeasured one given to Line() can be.
        const std::string pad(width[i] > shown ? width[i] - shown : 0, ' ');
        if (i > 0) out += "  ";
        if (columns_[i].align == kRight) out += pad + text;
        else out += last ? text : text + pad;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // The trimming above removes the separators and padding that empty cells at the end leave
    // behind; a row of empty cells becomes a bare newline.
    return out + "\n";
}

std::string Table::Text() const {
    // Works on a copy, so the call leaves the table unchanged; the widths start from the headings
    // and whatever Measure() has seen.
    std::vector<size_t> width = measured_;
    for (const auto &row : rows_)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], DisplayWidth(row[i]));
    std::vector<std::string> headings;
    for (const Column &c : columns_) headings.push_back(c.heading);
    std::string out = Format(width, headings);
    for (const auto &row : rows_) out += Format(width, row);
    return out;
}

// Has to be called for every row before Heading(), because a column widened later would no longer
// line up with lines already printed.
void Table::Measure(const std::vector<std::string> &cells) {
    for (size_t i = 0; i < cells.size() && i < measured_.size(); ++i)
        measured_[i] = std::max(measured_[i], DisplayWidth(cells[i]));
}

std::string Table::Heading() const {
    std::vector<std::string> headings;
    for (const Column &c : columns_) headings.push_back(c.heading);
    return Format(measured_, headings);
}

std::string Table::Line(const std::vector<std::string> &cells) const { return Format(measured_, cells); }

bool IsUtf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        size_t bad = 0;
        const size_t n = Utf8Length(bytes.substr(at), &bad);
        // The first bad sequence settles the answer; empty input never enters the loop and counts
        // as valid.
        if (n == 0) return false;
        at += n;
    }
    return true;
}

namespace {

// `label` as the bar shows it: C0 and C1 control characters, DEL and every
// maximal run of bytes that is not UTF-8 become '?'.
std::string LabelText(std::string_view label) {
    std::string out;
    for (size_t at = 0; at < label.size();) {
        size_t bad = 0;
        const size_t n = Utf8Length(label.substr(at), &bad);
        if (n == 0) {
            out += '?';
            at += bad;
            continue;
        }
        const auto b0 = static_cast<unsigned char>(label[at]);
        // U+0080 to U+009F are encoded as C2 80 to C2 9F, so the second byte tells them from
        // printable characters such as U+00A0. It can be read because a length of 2 means it was
        // already checked.
        const bool control = n == 1 ? b0 < 0x20 || b0 == 0x7F
                                    : n == 2 && b0 == 0xC2 && static_cast<unsigned char>(label[at + 1]) < 0xA0;
        if (control) out += '?';
        else out.append(label.substr(at, n));
        at += n;
    }
    return out;
}

// `text` in at most `width` bytes: whole, or cut at a character's start and
// ended with "..."; "" when fewer than three of its bytes would be left.
std::string Shortened(const std::string &text, size_t width) {
    if (text.size() <= width) return text;
    if (width < 6) return "";
    // `keep` is the index of the first byte dropped. If that is a continuation byte, the cut moves
    // back to the start of its character: with width 8 and a two-byte character at bytes 4 and 5,
    // `keep` goes from 5 to 4.
    size_t keep = width - 3;
    while (keep > 0 && (static_cast<unsigned char>(text[keep]) & 0xC0) == 0x80) --keep;
    return text.substr(0, keep) + "...";
}

// Seconds, rounded up, as "m:ss" below an hour and "h:mm:ss" from there
// (at most 999:59:59).
std::string Duration(double seconds) {
    constexpr double kMost = 999.0 * 3600 + 59 * 60 + 59;
    // Clamping comes before the cast, since converting a double beyond the range of unsigned is
    // undefined. Rounding comes before the choice of form, so 3599.5 becomes 3600 and prints as
    // "1:00:00".
    const auto s = static_cast<unsigned>(std::ceil(std::clamp(seconds, 0.0, kMost)));
    char text[24];
    if (s < 3600) std::snprintf(text, sizeof text, "%u:%02u", s / 60, s % 60);
    else std::snprintf(text, sizeof text, "%u:%02u:%02u", s / 3600, s / 60 % 60, s % 60);
    return text;
}

} // namespace

std::string ProgressLine(const ProgressFigures &figures, int columns) {
    const int room = columns - 1;
    // With `done` held to `total`, the share stays at most 1 and the subtraction for the time left
    // cannot wrap.
    const uint64_t done = std::min(figures.done, figures.total);
    // An empty job counts as complete, which also avoids dividing by zero.
    const double share = figures.total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(figures.total);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100));
    const int fixed = static_cast<int>(std::string(percent).size());
    if (room < fixed) return "";
    constexpr int kBrackets = 3, kNarrowest = 5, kWanted = 10; // " [" and "]"; the bar's widths
    int left = room - fixed - kBrackets;
    if (left < kNarrowest) return percent;
    // When fewer than 10 columns remain the bar takes them all, and `left` drops to 0, so no other
    // part fits. With 80 columns, 72 remain: 10 for the bar and 62 to share out.
    const int least = std::min(left, kWanted);
    left -= least;

    // The other parts, most wanted first, each where it fits beside a bar of
    // 10 and the parts before it; the bar takes what they leave.
    auto take = [&](const std::string &part) {
        // A part that does not fit is dropped whole and costs nothing, so a shorter one after it
        // may still be taken. The order of the calls is therefore the priority, not the order on
        // the line.
        if (part.empty() || static_cast<int>(part.size()) > left) return std::string();
        left -= static_cast<int>(part.size());
        return part;
    };
    const double mib = 1048576.0;
    // Both conditions are needed: they keep `rate` above zero, and the time left is divided by it.
    const bool timed = figures.seconds > 0 && done > 0;
    const double rate = timed ? static_cast<double>(done) / figures.seconds : 0;
    char text[96];
    std::string remaining;
    if (timed) {
        std::snprintf(text, sizeof text, "  %5s left",
                      Duration(static_cast<double>(figures.total - done) / rate).c_str());
        remaining = take(text);
    }
    std::string label;
    // Seven is the shortest useful label, 6 bytes, plus its space. The label gets at most a third
    // of the room, 26 bytes of 79, but never a limit below 6.
    if (left >= 7) label = Shortened(LabelText(figures.label), std::min(left - 1, std::max(room / 3, 6)));
    if (!label.empty()) label = take(label + " ");
    char total[32];
    std::snprintf(total, sizeof total, "%.1f", static_cast<double>(figures.total) / mib);
    // The bytes so far are padded to the width of the total, so the line does not shift as the
    // number grows.
    std::snprintf(text, sizeof text, "  %*.1f of %s MiB", static_cast<int>(std::string(total).size()),
                  static_cast<double>(done) / mib, total);
    const std::string counts = take(text);
    std::string speed;
    if (timed) {
        std::snprintf(text, sizeof text, "  %6.1f MiB/s", rate / mib);
        speed = take(text);
    }

    // Whatever the parts did not take goes to the bar, so the line fills `room` exactly, counted
    // in bytes.
    const int bar = least + left;
    // Rounds down, so a share of 0.41 fills 5 of 14. It cannot exceed `bar`, which keeps the count
    // of dots from going negative.
    const int filled = static_cast<int>(share * bar);
    return label + percent + " [" + std::string(static_cast<size_t>(filled), '#') +
           std::string(static_cast<size_t>(bar - filled), '.') + "]" + counts + speed + remaining;
}

std::string ProgressLine(uint64_t done, uint64_t total, int columns) {
    // `seconds` keeps its default of 0, which leaves out the rate and the time left; the byte
    // counts still appear where they fit.
    ProgressFigures figures;
    figures.done = done;
    figures.total = total;
    return ProgressLine(figures, columns);
}

} // namespace varnelo::tool
