// Texts of paths and times.
#include "index/texts.h"

#include <chrono>
#include <cstdio>
#include <string_view>

#include "names.h"

namespace varnelo::tool::index {
namespace {

// `value` divided by `unit`, rounded down, in `*whole`; the rest, from 0 to
// unit - 1, in `*rest`.
void FloorDivide(int64_t value, int64_t unit, int64_t *whole, int64_t *rest) {
    *whole = value / unit;
    *rest = value % unit;
    // Division in C++ rounds toward zero, so a negative value may leave a negative rest. For -1
    // second and a unit of 86400 it gives 0 and -1, corrected here to day -1 and second 86399.
    if (*rest < 0) {
        *rest += unit;
        --*whole;
    }
}

// The civil date of `days` since 1970-01-01 (proleptic Gregorian).
void CivilDate(int64_t days, int64_t *year, unsigned *month, unsigned *day) {
    // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, and the
    // month formula needs no leap case.
    days += 719468;
    // An era is 400 years, or 146097 days. Subtracting 146096 from a negative count makes the
    // division round down.
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const auto of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (of_era - of_era / 1460 + of_era / 36524 - of_era / 146096) / 365;
    const unsigned day_of_year = of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    // Counts months from March as 0. Day 0 since 1970 gives era 4, year 369 and day 306 of that
    // year, so mp is 10: January 1, and the year becomes 1970.
    const unsigned mp = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

// "YYYY-MM-DDTHH:MM:SS" of `seconds` since 1970.
std::string SecondsText(int64_t seconds) {
    int64_t days = 0, rest = 0;
    FloorDivide(seconds, 86400, &days, &rest);
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilDate(days, &year, &month, &day);
    char text[48];
    std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u", static_cast<long long>(year), month, day,
                  static_cast<unsigned>(rest / 3600), static_cast<unsigned>(rest / 60 % 60),
                  static_cast<unsigned>(rest % 60));
    return text;
}

} // namespace

std::string ShownPath(const std::string &path) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string shown;
    shown.reserve(path.size());
    for (size_t at = 0; at < path.size();) {
        uint32_t cp = 0;
        const size_t n = NextCodePoint(path, at, &cp);
        if (n > 0) {
            shown.append(path, at, n);
            at += n;
            continue;
        }
        // Steps over one byte only, so decoding resumes at the very next one. A byte 0xe9 that
        // starts no code point is shown as \xe9.
        const auto byte = static_cast<unsigned char>(path[at++]);
        shown += "\\x";
        shown += kHex[byte >> 4];
        shown += kHex[byte & 15];
    }
    return shown;
}

std::string HexOf(const std::string &bytes) {
    return HexBytes(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
}

std::string NanosecondTime(int64_t ns) {
    int64_t seconds = 0, fraction = 0;
    // The fraction is never negative, as the nine digits need: -1 ns becomes second -1 and
    // 999999999, shown as 1969-12-31T23:59:59.999999999Z.
    FloorDivide(ns, 1000000000, &seconds, &fraction);
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09lld", static_cast<long long>(fraction));
    return SecondsText(seconds) + digits + "Z";
}

std::string TimeNow() {
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    // Rounds down like FloorDivide, where a duration_cast would round toward zero.
    return SecondsText(std::chrono::floor<std::chrono::seconds>(now).count()) + "Z";
}

} // namespace varnelo::tool::index
