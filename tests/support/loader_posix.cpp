/*
 * Holds at most one dlopen handle; load() sets it, and symbol() answers null while there is none.
 */
#include "support/loader.h"

#include <dlfcn.h>

namespace varnelo::testing {

PluginLibrary::~PluginLibrary() { unload(); }

bool PluginLibrary::load(const std::string &path) {
    // The old library goes first, so a failed load leaves nothing loaded.
    unload();
    handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char *why = dlerror();
        error_ = why != nullptr ? why : "dlopen failed";
    }
    return handle_ != nullptr;
}

void PluginLibrary::unload() {
    if (handle_ != nullptr) dlclose(handle_);
    // Clearing the handle makes a second unload(), such as the destructor's, do nothing.
    handle_ = nullptr;
}

void *PluginLibrary::symbol(const char *name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

void *PluginLibrary::ordinal(unsigned) const { return nullptr; }

const char *BuiltPluginPath() { return VARNELO_BUILT_PLUGIN; }

} // namespace varnelo::testing
