// Reading every record of an open image through the session's reader, as
// check does and list --sha256 does: each record to its end, with the
// progress bar, and on request the SHA-256 of each record's filelen bytes.
#pragma once

#include <string>
#include <vector>

#include "check.h"
#include "cli.h"
#include "json_writer.h"

namespace varnelo::tool {

struct RecordsRead {
    CheckReport report;
    // With digests, one per record: 64 lower-case hex digits, or "" when the
    // record's filelen bytes did not all come. Empty without digests.
    std::vector<std::string> sha256;
};

// Reads every record of `image` (from Session::OpenImage, with its
// `catalogue`) that `only` selects (all when it is empty) to its end; with
// `digests`, computes each record's SHA-256 on the way; with -v, tells each
// record on standard error once it is read. Returns kOk with `*read` filled
// (rows of the selected records); kFailure, told, when a digest cannot be
// computed. The image stays open.
int ReadRecords(Session &s, ImageHandle *image, const Catalogue &catalogue, bool digests,
                const std::vector<bool> &only, RecordsRead *read);

// A record's digest as the tables show it: the hex digits, or "-" when its
// filelen bytes could not all be read.
std::string DigestCell(const RecordsRead &read, uint32_t index);

// Writes the member that adds a record's digest to its object: "sha256"
// with the hex digits, or null when its filelen bytes could not all be
// read.
void DigestJson(JsonWriter &json, const RecordsRead &read, uint32_t index);

} // namespace varnelo::tool
