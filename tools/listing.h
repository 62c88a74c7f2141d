// The parts of list and check output that describe the container and its
// records, in text and in JSON.
#pragma once

#include <string>

#include "catalogue.h"

namespace varnelo::tool {

// "image:  PATH\nform:   plain\nitems:  N\n".
std::string HeadText(const char *path, const Catalogue &catalogue);

// The JSON members that open the object: "image", "image_hex", "form",
// "itemcount", each on its own line, indented by two and ending in ",\n".
std::string HeadJson(const char *path, const Catalogue &catalogue);

// A record's JSON members, without braces: "index", the tags as text and
// in hex, "filelen", "storelen", "offset", "reachable", "tags_find".
std::string RecordJson(const Catalogue &catalogue, uint32_t index);

// What list and check say of a record that its tags cannot reach.
std::string HiddenText(const Catalogue &catalogue, uint32_t index);

} // namespace varnelo::tool
