// Tags as a host passes them to Img_OpenItem: the field's full width (8 for
// a main type, 16 for a subtype), NUL-padded, then a terminating NUL.
#pragma once

#include <cstddef>
#include <string>

namespace varnelo::testing {

inline std::string Tag(std::string text, size_t width) {
    text.resize(width, '\0');
    return text + '\0';
}

} // namespace varnelo::testing
