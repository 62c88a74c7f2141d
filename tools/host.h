// Getting hold of a reader, as every host does it: load the plug-in, ask
// what it is through the identity exports, confirm the interface and take
// the ImageOps table. The reference host can also use the same operations
// linked into itself ("built-in"), through the very same steps.
#pragma once

#include <cstdint>
#include <string>

#include "os.h"
#include "varnelo.h"

namespace varnelo::tool {

// A reader that is ready for use: its identity texts and its operations.
struct Reader {
    std::string source;   // the plug-in's path, or "built-in"
    const char *type = nullptr;    // GetPlugInType: the interface identifier
    const char *name = nullptr;    // GetPlugInName
    uint32_t version = 0;          // GetPlugInVersion
    const char *author = nullptr;  // GetAuthor
    const ImageOps *ops = nullptr; // GetInterface(VARNELO_INTERFACE_ID)
    os::ListenerSetterFn set_listener = nullptr; // POSIX builds only; may be null
    void *library = nullptr;       // the loaded plug-in; null when built-in
};

// Loads the plug-in at `path` (dlopen or LoadLibraryA) and negotiates the
// interface. Returns true with `*reader` filled; false with a one-line
// reason in `*why`, and nothing left loaded.
bool OpenPlugin(const char *path, Reader *reader, std::string *why);

// The same negotiation with the operations linked into this program.
// Returns true with `*reader` filled; false with the reason in `*why`.
bool OpenBuiltIn(Reader *reader, std::string *why);

// Unloads the plug-in, if any. The reader's texts and table are gone after.
void CloseReader(Reader *reader);

} // namespace varnelo::tool
