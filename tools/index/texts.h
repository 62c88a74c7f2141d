// The corpus index's texts of paths and times, as its rows hold them.
#pragma once

#include <cstdint>
#include <string>

namespace varnelo::tool::index {

// `path`'s bytes as text: UTF-8 as it is, each byte of a sequence that is
// not UTF-8 as "\xNN" (two lower-case hex digits).
std::string ShownPath(const std::string &path);

// The lower-case hex digits of `bytes`, two per byte.
std::string HexOf(const std::string &bytes);

// `ns` nanoseconds since 1970 as "YYYY-MM-DDTHH:MM:SS.NNNNNNNNNZ" (UTC,
// nine digits always).
std::string NanosecondTime(int64_t ns);

// The time now as "YYYY-MM-DDTHH:MM:SSZ" (UTC).
std::string TimeNow();

} // namespace varnelo::tool::index
