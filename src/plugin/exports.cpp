// The library's face to its host: the identity exports, interface
// negotiation and the one ImageOps table.
#include "varnelo.h"

#include "container/image.h"
#include "container/items.h"
#include "container/read.h"

namespace {

constexpr char kInterfaceId[] = VARNELO_INTERFACE_ID; // also the plug-in type
constexpr char kPluginName[] = "varnelo";
constexpr char kAuthor[] = "varnelo developers";
static_assert(sizeof kInterfaceId == 37, "36 characters and the NUL");

// Initialised at compile time and never written: every caller, on every
// thread, sees the same six operations.
constexpr ImageOps kImageOps = {
    Img_Open, Img_OpenItem, Img_GetItemSize, Img_ReadItemData, Img_CloseItem, Img_Close,
};

// True when `identifier` equals the interface identifier, NUL included. The
// stored text has no NUL before its last byte, so the loop stops at or before
// the argument's own NUL and never reads past it.
bool MatchesInterface(const char *identifier) {
    if (identifier == nullptr) return false;
    for (size_t i = 0; i < sizeof kInterfaceId; ++i) {
        if (identifier[i] != kInterfaceId[i]) return false;
    }
    return true;
}

} // namespace

extern "C" {

VARNELO_API const char *VARNELO_CALL GetAuthor(void) { return kAuthor; }

// The same entry point under a second name (the Windows .def file names the
// same alias).
VARNELO_API const char *VARNELO_CALL GetCopyRight(void) __attribute__((alias("GetAuthor")));

VARNELO_API const char *VARNELO_CALL GetPlugInName(void) { return kPluginName; }

VARNELO_API const char *VARNELO_CALL GetPlugInType(void) { return kInterfaceId; }

VARNELO_API uint32_t VARNELO_CALL GetPlugInVersion(void) { return VARNELO_PLUGIN_VERSION; }

VARNELO_API int32_t VARNELO_CALL QueryInterface(const char *identifier) {
    return MatchesInterface(identifier) ? VARNELO_OK : VARNELO_E_NO_INTERFACE;
}

// The table is handed out through a non-const pointer, as hosts declare it;
// it is never written, by the library or (by contract) by the host.
VARNELO_API ImageOps *VARNELO_CALL GetInterface(const char *identifier) {
    return MatchesInterface(identifier) ? const_cast<ImageOps *>(&kImageOps) : nullptr;
}

} // extern "C"
