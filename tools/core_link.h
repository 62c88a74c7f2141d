// The tool's own reading of a container, through the reader core that is
// linked into it: the same code that Img_Open uses to read and decipher the
// header and the item table. Nothing else in the tool sees the core's
// insides; everything that talks to a reader goes through include/varnelo.h.
#pragma once

#include "catalogue.h"
#include "varnelo.h"

namespace varnelo::tool {

// Reads the header and the item table of the container at `path`. Returns
// true with `*catalogue` filled (FindByTags done); false with the reason in
// `*failure`.
bool ReadCatalogue(const char *path, Catalogue *catalogue, OpenFailure *failure);

// Opens record `index` of an image that the linked core opened (the
// built-in reader's Img_Open), by its index: also a record that its tags
// cannot reach. Returns an item handle at position 0, which Img_CloseItem
// gives back; null when `index` is outside the table or memory runs out.
// Never for a plug-in's image, whose handles the tool cannot know.
ItemHandle *OpenLinkedItemAt(ImageHandle *image, uint32_t index);

} // namespace varnelo::tool
