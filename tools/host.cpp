// Loading and negotiating a reader. This file is meant to be read and copied
// by host developers: it is the whole of what a host does before it opens an
// image.
#include "host.h"

#include <cstring>

namespace varnelo::tool {
namespace {

using TextFn = const char *(VARNELO_CALL *)(void);
using VersionFn = uint32_t(VARNELO_CALL *)(void);
using QueryFn = int32_t(VARNELO_CALL *)(const char *);
using InterfaceFn = ImageOps *(VARNELO_CALL *)(const char *);

// The identity exports of one reader, found by name.
struct Exports {
    TextFn type;
    TextFn name;
    VersionFn version;
    TextFn author;
    QueryFn query;
    InterfaceFn get;
};

// Checks the identity and takes the operations table. Returns true with the
// reader's identity and table filled in; false with the reason in `*why`.
bool Negotiate(const Exports &e, Reader *reader, std::string *why) {
    if (e.type == nullptr || e.name == nullptr || e.version == nullptr || e.author == nullptr ||
        e.query == nullptr || e.get == nullptr) {
        *why = "not a reader plug-in: an identity export is missing";
        return false;
    }
    // The plug-in type is the interface identifier; compare it exactly.
    const char *type = e.type();
    if (type == nullptr || std::strcmp(type, VARNELO_INTERFACE_ID) != 0) {
        *why = std::string("not this kind of plug-in: its type is \"") + (type ? type : "") + "\"";
        return false;
    }
    if (e.query(VARNELO_INTERFACE_ID) != VARNELO_OK) {
        *why = "the plug-in does not offer the interface " VARNELO_INTERFACE_ID;
        return false;
    }
    const ImageOps *ops = e.get(VARNELO_INTERFACE_ID);
    if (ops == nullptr || ops->Img_Open == nullptr || ops->Img_OpenItem == nullptr ||
        ops->Img_GetItemSize == nullptr || ops->Img_ReadItemData == nullptr || ops->Img_CloseItem == nullptr ||
        ops->Img_Close == nullptr) {
        *why = "the plug-in gave no complete operations table";
        return false;
    }
    reader->type = type;
    reader->name = e.name();
    reader->version = e.version();
    reader->author = e.author();
    reader->ops = ops;
    return true;
}

template <typename Fn> Fn Export(void *library, const char *name) {
    return reinterpret_cast<Fn>(os::LibrarySymbol(library, name));
}

} // namespace

bool OpenPlugin(const char *path, Reader *reader, std::string *why) {
    *reader = Reader{};
    std::string reason;
    void *library = os::OpenLibrary(path, &reason);
    if (library == nullptr) {
        *why = std::string("cannot load the plug-in '").append(path).append("': ").append(reason);
        return false;
    }
    const Exports e = {
        Export<TextFn>(library, "GetPlugInType"),  Export<TextFn>(library, "GetPlugInName"),
        Export<VersionFn>(library, "GetPlugInVersion"), Export<TextFn>(library, "GetAuthor"),
        Export<QueryFn>(library, "QueryInterface"), Export<InterfaceFn>(library, "GetInterface"),
    };
    if (!Negotiate(e, reader, &reason)) {
        os::CloseLibrary(library);
        *reader = Reader{};
        *why = std::string("'").append(path).append("': ").append(reason);
        return false;
    }
    reader->source = path;
    reader->library = library;
    // POSIX builds export the debug channel's listener; Windows ones do not.
    reader->set_listener = Export<os::ListenerSetterFn>(library, "SetDebugListener");
    return true;
}

bool OpenBuiltIn(Reader *reader, std::string *why) {
    *reader = Reader{};
    const Exports e = {GetPlugInType, GetPlugInName, GetPlugInVersion, GetAuthor, QueryInterface, GetInterface};
    if (!Negotiate(e, reader, why)) return false;
    reader->source = "built-in";
    reader->set_listener = os::BuiltInListenerSetter();
    return true;
}

void CloseReader(Reader *reader) {
    os::CloseLibrary(reader->library);
    *reader = Reader{};
}

} // namespace varnelo::tool
