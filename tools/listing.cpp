// Describing a container and its records.
#include "listing.h"

#include <cinttypes>

#include "output.h"

namespace varnelo::tool {

// The path goes in exactly as given, with no escaping. HeadJson has to treat the same path
// differently.
std::string HeadText(const char *path, const Catalogue &catalogue) {
    return std::string("image:  ") + path + "\nform:   " + (catalogue.enciphered ? "enciphered" : "plain") +
           "\nitems:  " + std::to_string(catalogue.count()) + "\n";
}

// The path appears twice: once through JsonString for reading, and once as the hex of its exact
// bytes, so the hex form does not depend on how JsonString treats unusual bytes. The text ends in
// a comma, so the caller must add at least one more member before closing the object.
std::string HeadJson(const char *path, const Catalogue &catalogue) {
    const std::string p = path;
    return "  \"image\": " + JsonString(p) + ",\n  \"image_hex\": \"" +
           HexBytes(reinterpret_cast<const uint8_t *>(p.data()), p.size()) + "\",\n  \"form\": \"" +
           (catalogue.enciphered ? "enciphered" : "plain") + "\",\n  \"itemcount\": " +
           std::to_string(catalogue.count()) + ",\n";
}

// The index goes to the catalogue with no range check here. The hex members cover the whole
// fields, 16 and 32 digits with the NUL padding, while TagText drops that padding.
std::string RecordJson(const Catalogue &catalogue, uint32_t index) {
    const CatalogueRecord r = catalogue.record(index);
    return "\"index\": " + std::to_string(index) +
           ", \"maintype\": " + JsonString(TagText(r.tags.maintype, kMainTypeBytes)) +
           ", \"subtype\": " + JsonString(TagText(r.tags.subtype, kSubTypeBytes)) +
           ", \"maintype_hex\": \"" + HexBytes(r.tags.maintype, kMainTypeBytes) +
           "\", \"subtype_hex\": \"" + HexBytes(r.tags.subtype, kSubTypeBytes) +
           "\", \"filelen\": " + std::to_string(r.filelen) + ", \"storelen\": " + std::to_string(r.storelen) +
           ", \"offset\": " + std::to_string(r.offset) +
           ", \"reachable\": " + (catalogue.Reachable(index) ? "true" : "false") +
           ", \"tags_find\": " + std::to_string(r.found);
}

std::string HiddenText(const Catalogue &catalogue, uint32_t index) {
    const uint32_t found = catalogue.record(index).found;
    // A record whose tags lead back to itself gives an empty string, so callers can test for
    // empty. If record 5's tags find record 2, the text names record 2.
    if (found == index) return "";
    return "not reachable by its tags (they find record " + std::to_string(found) + ")";
}

} // namespace varnelo::tool
