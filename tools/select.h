// Which records a command takes: the patterns after IMAGE of list, check
// and extract-all.
#pragma once

#include <vector>

#include "catalogue.h"
#include "cli.h"

namespace varnelo::tool {

// Every record when no pattern is given; otherwise those whose file name
// (as extract-all names it) or tags in list's text form, "MAINTYPE
// SUBTYPE", match at least one pattern (os::MatchPattern, case-sensitive).
// Returns kOk with one flag per record in `*selected`; kNoItem when a
// pattern matches no record, after a message naming each such pattern.
int SelectRecords(const Options &opt, const Catalogue &catalogue, std::vector<bool> *selected);

} // namespace varnelo::tool
