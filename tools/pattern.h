// Selecting records by shell pattern, as list, check and extract-all take
// them after IMAGE.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "catalogue.h"

namespace varnelo::tool {

// True when `text` matches the shell pattern `pattern` as fnmatch() with
// FNM_NOESCAPE and no other flag matches it in the "C" locale: '*' any run of
// bytes, '?' any one byte, "[...]" one byte of a set (ranges, '!' or '^'
// first for the bytes not in it, ']' first for itself), a backslash and
// every other byte itself; a '[' without its ']' is itself.
bool PatternMatches(std::string_view pattern, std::string_view text);

// The records that `patterns` select: every record when there is none;
// otherwise those whose extract-all file name, or whose tags in list's text
// form ("MAINTYPE SUBTYPE"), match at least one. Returns one flag per
// record, with the patterns that select nothing in `*unmatched`, in their
// order.
std::vector<bool> SelectRecords(const Catalogue &catalogue, const std::vector<std::string> &patterns,
                                std::vector<std::string> *unmatched);

} // namespace varnelo::tool
