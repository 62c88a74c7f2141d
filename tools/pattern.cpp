// Shell patterns over records.
#include "pattern.h"

namespace varnelo::tool {
namespace {

// Matches the bracket expression at `pattern[at]` (just past '[') against
// `b`. Returns the position past its ']' with `*hit` set; npos when the
// expression has no ']', in which case the '[' stands for itself.
size_t Bracket(std::string_view pattern, size_t at, unsigned char b, bool *hit) {
    bool negate = false;
    // Only the first place gives '!' and '^' this meaning; further on they are ordinary members.
    // For [!a-c] and the byte 'd', in stays false and negate is true, so the byte hits.
    if (at < pattern.size() && (pattern[at] == '!' || pattern[at] == '^')) {
        negate = true;
        ++at;
    }
    bool in = false;
    for (bool first = true; at < pattern.size(); first = false) {
        const auto lo = static_cast<unsigned char>(pattern[at]);
        // A ']' in first place is a member, so []x] is the set of ']' and 'x'. After a '!' it is
        // still first, since the flag starts with the loop.
        if (lo == ']' && !first) {
            *hit = in != negate;
            return at + 1;
        }
        // A '-' makes a range only between two bytes; before the closing ']' it stands for itself,
        // so [a-] holds 'a' and '-'. A range whose low end lies above its high end holds nothing.
        if (at + 2 < pattern.size() && pattern[at + 1] == '-' && pattern[at + 2] != ']') {
            const auto hi = static_cast<unsigned char>(pattern[at + 2]);
            if (lo <= b && b <= hi) in = true;
            at += 3;
        } else {
            if (lo == b) in = true;
            ++at;
        }
    }
    return std::string_view::npos;
}

} // namespace

bool PatternMatches(std::string_view pattern, std::string_view text) {
    // Greedy, going back to the last '*' on a mismatch: no recursion, and
    // time bounded by the product of the lengths.
    size_t p = 0, t = 0;
    size_t star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        const auto b = static_cast<unsigned char>(text[t]);
        if (p < pattern.size()) {
            const char c = pattern[p];
            if (c == '*') {
                // The '*' first takes nothing, and each later mismatch makes it take one byte
                // more. With *ab on aab, the 'b' fails at the second 'a', so resume goes to 1 and
                // both letters then match.
                star = p++;
                resume = t;
                continue;
            }
            if (c == '?') {
                ++p, ++t;
                continue;
            }
            if (c == '[') {
                bool hit = false;
                const size_t past = Bracket(pattern, p + 1, b, &hit);
                if (past != std::string_view::npos) {
                    if (hit) {
                        p = past, ++t;
                        continue;
                    }
                } else if (b == '[') {
                    ++p, ++t;
                    continue;
                }
            } else if (static_cast<unsigned char>(c) == b) {
                ++p, ++t;
                continue;
            }
        }
        // Text left over after the pattern's end comes here too, as does a closed set that misses.
        if (star == std::string_view::npos) return false;
        p = star + 1;
        t = ++resume;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

std::vector<bool> SelectRecords(const Catalogue &catalogue, const std::vector<std::string> &patterns,
                                std::vector<std::string> *unmatched) {
    unmatched->clear();
    std::vector<bool> selected(catalogue.count(), patterns.empty());
    if (patterns.empty()) return selected;
    std::vector<bool> used(patterns.size(), false);
    for (uint32_t i = 0; i < catalogue.count(); ++i) {
        const CatalogueRecord r = catalogue.record(i);
        const std::string name = catalogue.FileName(i);
        const std::string tags = TagText(r.tags.maintype, kMainTypeBytes) + " " + TagText(r.tags.subtype, kSubTypeBytes);
        for (size_t k = 0; k < patterns.size(); ++k) {
            // There is no break after a match, because used has to learn of every pattern that
            // selects something, also when the record is already taken.
            if (!PatternMatches(patterns[k], name) && !PatternMatches(patterns[k], tags)) continue;
            selected[i] = true;
            used[k] = true;
        }
    }
    for (size_t k = 0; k < patterns.size(); ++k)
        if (!used[k]) unmatched->push_back(patterns[k]);
    return selected;
}

} // namespace varnelo::tool
