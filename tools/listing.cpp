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

void HeadJson(JsonWriter &json, const char *path, const Catalogue &catalogue) {
    const std::string p = path;
    json.Key("image");
    json.String(p);
    json.Key("image_hex");
    json.String(HexBytes(reinterpret_cast<const uint8_t *>(p.data()), p.size()));
    json.Key("form");
    json.String(catalogue.enciphered ? "enciphered" : "plain");
    json.Key("itemcount");
    json.Number(catalogue.count());
}

void RecordJson(JsonWriter &json, const Catalogue &catalogue, uint32_t index) {
    const CatalogueRecord r = catalogue.record(index);
    json.Key("index");
    json.Number(index);
    json.Key("maintype");
    json.String(TagText(r.tags.maintype, kMainTypeBytes));
    json.Key("subtype");
    json.String(TagText(r.tags.subtype, kSubTypeBytes));
    json.Key("maintype_hex");
    json.String(HexBytes(r.tags.maintype, kMainTypeBytes));
    json.Key("subtype_hex");
    json.String(HexBytes(r.tags.subtype, kSubTypeBytes));
    json.Key("filelen");
    json.Number(r.filelen);
    json.Key("storelen");
    json.Number(r.storelen);
    json.Key("offset");
    json.Number(r.offset);
    json.Key("reachable");
    json.Bool(catalogue.Reachable(index));
    json.Key("tags_find");
    json.Number(r.found);
    json.Key("name");
    json.String(catalogue.FileName(index));
}

std::string HiddenText(const Catalogue &catalogue, uint32_t index) {
    const uint32_t found = catalogue.record(index).found;
    // A record whose tags lead back to itself gives an empty string, so callers can test for
    // empty. If record 5's tags find record 2, the text names record 2.
    if (found == index) return "";
    return "not reachable by its tags (they find record " + std::to_string(found) + ")";
}

} // namespace varnelo::tool
