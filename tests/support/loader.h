// Loads the built plug-in the way a host does: LoadLibraryA/GetProcAddress
// on Windows, dlopen/dlsym elsewhere.
#pragma once

#include <string>

namespace varnelo::testing {

class PluginLibrary {
public:
    PluginLibrary() = default;
    ~PluginLibrary();
    PluginLibrary(const PluginLibrary &) = delete;
    PluginLibrary &operator=(const PluginLibrary &) = delete;

    // Loads the library at `path`. Returns false (with error()) on failure.
    bool load(const std::string &path);
    void unload();
    bool loaded() const { return handle_ != nullptr; }

    // The export of that name, or null.
    void *symbol(const char *name) const;
    // The export of that ordinal; null where ordinals do not exist (ELF).
    void *ordinal(unsigned number) const;
    const std::string &error() const { return error_; }

private:
    void *handle_ = nullptr;
    std::string error_;
};

// The built plug-in's path as the test build knows it.
const char *BuiltPluginPath();

} // namespace varnelo::testing
