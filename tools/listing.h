// The parts of list and check output that describe the container and its
// records, in text and in JSON.
#pragma once

#include <string>

#include "catalogue.h"
#include "json_writer.h"

namespace varnelo::tool {

// "image:  PATH\nform:   plain\nitems:  N\n".
std::string HeadText(const char *path, const Catalogue &catalogue);

// Writes the members that open the command's object: "image", "image_hex",
// "form", "itemcount".
void HeadJson(JsonWriter &json, const char *path, const Catalogue &catalogue);

// Writes a record's members into the open object: "index", the tags as
// text and in hex, "filelen", "storelen", "offset", "reachable",
// "tags_find", and "name": the file name that extract-all gives it and
// that patterns and extract NAME match.
void RecordJson(JsonWriter &json, const Catalogue &catalogue, uint32_t index);

// What list and check say of a record that its tags cannot reach.
std::string HiddenText(const Catalogue &catalogue, uint32_t index);

} // namespace varnelo::tool
