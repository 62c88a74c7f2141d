// Tables and JSON text.
#include "output.h"

#include <algorithm>
#include <cstdio>

namespace varnelo::tool {
namespace {

// The length of the valid UTF-8 sequence at the start of `s`; 0 when it is
// not one, with `*bad` set to the length of the maximal invalid subpart
// (at least 1), which one U+FFFD replaces.
size_t Utf8Length(std::string_view s, size_t *bad) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF; // range of the second byte
    if (b0 < 0x80) return 1;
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

// The columns that code point `cp` takes on a terminal: 0 for a combining
// mark, 2 for an East Asian wide or fullwidth character, 1 otherwise.
int CodePointColumns(uint32_t cp) {
    static constexpr uint32_t kCombining[][2] = {
        {0x0300, 0x036F}, {0x0483, 0x0489}, {0x0591, 0x05BD}, {0x0610, 0x061A}, {0x064B, 0x065F},
        {0x1AB0, 0x1AFF}, {0x1DC0, 0x1DFF}, {0x200B, 0x200F}, {0x20D0, 0x20FF}, {0xFE00, 0xFE0F},
        {0xFE20, 0xFE2F}};
    static constexpr uint32_t kWide[][2] = {
        {0x1100, 0x115F}, {0x2E80, 0x303E}, {0x3041, 0x33FF}, {0x3400, 0x4DBF}, {0x4E00, 0x9FFF},
        {0xA000, 0xA4CF}, {0xAC00, 0xD7A3}, {0xF900, 0xFAFF}, {0xFE30, 0xFE4F}, {0xFF00, 0xFF60},
        {0xFFE0, 0xFFE6}, {0x1F300, 0x1F64F}, {0x1F900, 0x1F9FF}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD}};
    for (const auto &r : kCombining)
        if (cp >= r[0] && cp <= r[1]) return 0;
    for (const auto &r : kWide)
        if (cp >= r[0] && cp <= r[1]) return 2;
    return 1;
}

} // namespace

size_t Columns(std::string_view text) {
    size_t columns = 0;
    for (size_t at = 0; at < text.size();) {
        size_t bad = 0;
        const size_t n = Utf8Length(text.substr(at), &bad);
        if (n <= 1) {
            columns += 1;
            at += n == 0 ? bad : 1;
            continue;
        }
        uint32_t cp = static_cast<unsigned char>(text[at]) & (n == 2 ? 0x1Fu : n == 3 ? 0x0Fu : 0x07u);
        for (size_t i = 1; i < n; ++i) cp = cp << 6 | (static_cast<unsigned char>(text[at + i]) & 0x3Fu);
        columns += static_cast<size_t>(CodePointColumns(cp));
        at += n;
    }
    return columns;
}

std::string Counted(uint64_t n, const char *one, const char *more) {
    return std::to_string(n) + " " + (n == 1 ? one : more);
}

Table::Table(std::vector<Column> columns) : columns_(std::move(columns)) {}

void Table::Add(std::vector<std::string> cells) {
    cells.resize(columns_.size());
    rows_.push_back(std::move(cells));
}

std::string Table::Text() const {
    std::vector<size_t> width;
    for (const Column &c : columns_) width.push_back(Columns(c.heading));
    for (const auto &row : rows_)
        for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], Columns(row[i]));
    auto line = [&](auto cell) {
        std::string out;
        for (size_t i = 0; i < columns_.size(); ++i) {
            const std::string &text = cell(i);
            const bool last = i + 1 == columns_.size();
            const std::string pad(width[i] - Columns(text), ' ');
            if (i > 0) out += "  ";
            if (columns_[i].align == kRight) out += pad + text;
            else out += last ? text : text + pad;
        }
        while (!out.empty() && out.back() == ' ') out.pop_back();
        return out + "\n";
    };
    std::string out = line([&](size_t i) -> const std::string & { return columns_[i].heading; });
    for (const auto &row : rows_) out += line([&](size_t i) -> const std::string & { return row[i]; });
    return out;
}

bool IsUtf8(std::string_view bytes) {
    for (size_t at = 0; at < bytes.size();) {
        size_t bad = 0;
        const size_t n = Utf8Length(bytes.substr(at), &bad);
        if (n == 0) return false;
        at += n;
    }
    return true;
}

std::string JsonString(std::string_view bytes) {
    std::string out = "\"";
    for (size_t at = 0; at < bytes.size();) {
        size_t bad = 0;
        const size_t n = Utf8Length(bytes.substr(at), &bad);
        if (n == 0) {
            out += "\xEF\xBF\xBD"; // U+FFFD
            at += bad;
            continue;
        }
        const auto b = static_cast<unsigned char>(bytes[at]);
        if (n == 1 && (b < 0x20 || b == 0x7F)) {
            char hex[7];
            std::snprintf(hex, sizeof hex, "\\u%04x", b);
            out += hex;
        } else if (n == 1 && (b == '"' || b == '\\')) {
            out += '\\';
            out += static_cast<char>(b);
        } else {
            out.append(bytes.substr(at, n));
        }
        at += n;
    }
    return out + "\"";
}

std::string ProgressLine(uint64_t done, uint64_t total, int columns) {
    const int room = columns - 1;
    const double share = total == 0 ? 1.0 : static_cast<double>(done) / static_cast<double>(total);
    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%%", static_cast<int>(share * 100));
    char counts[64];
    std::snprintf(counts, sizeof counts, " %.1f of %.1f MiB", static_cast<double>(done) / 1048576.0,
                  static_cast<double>(total) / 1048576.0);
    const int fixed = static_cast<int>(std::string(percent).size());
    int rest = room - fixed;
    std::string tail = counts;
    if (rest - static_cast<int>(tail.size()) < 3 + 10) tail.clear(); // the bar first, at least 10 wide
    rest -= static_cast<int>(tail.size());
    std::string line = percent;
    const int bar = std::min(rest - 3, 30); // " [" and "]"
    if (bar >= 5) {
        const int filled = static_cast<int>(share * bar);
        line += " [" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(bar - filled), '.') + "]";
        line += tail;
    }
    if (static_cast<int>(line.size()) > room) return "";
    return line;
}

} // namespace varnelo::tool
