// The catalogue of a container file, opened through the archive library,
// with the system's words for a file that cannot be opened.
#include "catalogue.h"
#include "os.h"

namespace varnelo::tool {

bool ReadCatalogue(const char *path, Catalogue *catalogue, OpenFailure *failure) {
    *catalogue = Catalogue{};
    VarneloArchive *archive = nullptr;
    if (!OpenArchiveFile(path, &archive, failure)) return false;
    catalogue->Adopt(archive);
    return true;
}

bool OpenArchiveFile(const char *path, VarneloArchive **archive, OpenFailure *failure) {
    *archive = nullptr;
    *failure = OpenFailure{};
    VarneloOpenDetail detail;
    const int32_t status = varnelo_archive_open(path, archive, &detail);
    if (status == VARNELO_ARCHIVE_OK) return true;
    *archive = nullptr;
    *failure = FailureOfOpen(status, detail);
    if (failure->kind == OpenFailure::kCannotOpen || failure->kind == OpenFailure::kNotRegular) {
        // The library gives the system's code alone: the tool's os layer
        // words it, and tells what kind of thing a path that is no regular
        // file names. It opens without blocking and reads nothing.
        bool not_regular = false;
        if (os::CanOpenForReading(path, &failure->why, &not_regular)) {
            if (failure->kind == OpenFailure::kNotRegular) {
                failure->why.assign(1, '\'').append(path).append("' is not a regular file");
            } else {
                failure->why = "it cannot be opened for reading";
            }
        } else {
            failure->kind = not_regular ? OpenFailure::kNotRegular : OpenFailure::kCannotOpen;
        }
    }
    return false;
}

} // namespace varnelo::tool
