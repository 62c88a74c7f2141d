/*
 * Keeps one LoadLibraryA module as an untyped handle, which load() replaces, unload() frees and
 * both lookups cast back to HMODULE.
 */
#include "support/loader.h"

#include <windows.h>

namespace varnelo::testing {

PluginLibrary::~PluginLibrary() { unload(); }

bool PluginLibrary::load(const std::string &path) {
    unload();
    HMODULE module = LoadLibraryA(path.c_str());
    // The error code is read before another Windows call can overwrite it.
    if (module == nullptr) error_ = "LoadLibraryA failed with error " + std::to_string(GetLastError());
    handle_ = reinterpret_cast<void *>(module);
    return handle_ != nullptr;
}

void PluginLibrary::unload() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
    handle_ = nullptr;
}

void *PluginLibrary::symbol(const char *name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void *PluginLibrary::ordinal(unsigned number) const {
    if (handle_ == nullptr) return nullptr;
    // GetProcAddress takes a pointer whose high bits are zero as an ordinal, not a name, hence the
    // cut to 16 bits.
    return reinterpret_cast<void *>(
        GetProcAddress(static_cast<HMODULE>(handle_), MAKEINTRESOURCEA(static_cast<WORD>(number))));
}

// The DLL sits next to the test program, where LoadLibraryA looks first.
const char *BuiltPluginPath() { return VARNELO_BUILT_PLUGIN; }

} // namespace varnelo::testing
