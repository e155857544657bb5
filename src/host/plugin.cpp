/*
 * Opens a plug-in library and fills a Plugin with its functions, looked up by name one after
 * another. LoadPlugin either returns a Plugin with every function pointer set or throws
 * PluginError, so callers need not test the pointers.
 */
#include "host/plugin.h"

#include <dlfcn.h>

namespace PallixHost {

namespace {

// The field passed as `target` supplies the function type; dlsym matches the name alone, so
// `symbol` and the field must belong together.
template <typename Function>
void Bind(void* handle, const std::string& path, const char* symbol, Function& target) {
    void* address = dlsym(handle, symbol);
    if (address == nullptr) throw PluginError(path + ": not a Pallix filter plug-in (no " + symbol + ")");
    target = reinterpret_cast<Function>(address);
}

}  // namespace

std::string Plugin::LastErrorText() const {
    const char* text = LastError();
    return text == nullptr ? std::string() : std::string(text);
}

std::unique_ptr<Plugin> LoadPlugin(const std::string& path) {
    // dlopen searches the library path for a name without a slash, so `filter.so` becomes
    // `./filter.so`.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW makes unresolved functions fail here, not at their first call; RTLD_LOCAL keeps one
    // plug-in's symbols from resolving another's.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and kept.
        const char* why = dlerror();
        throw PluginError(path + ": cannot load the plug-in: " + (why != nullptr ? why : "unknown error"));
    }
    auto plugin = std::make_unique<Plugin>();
    plugin->path = path;
    Bind(handle, path, "PallixFilter_GetAPIVersion", plugin->GetAPIVersion);
    Bind(handle, path, "PallixFilter_GetFilterVersion", plugin->GetFilterVersion);
    Bind(handle, path, "PallixFilter_GetFilterName", plugin->GetFilterName);
    Bind(handle, path, "PallixFilter_GetFilterGroupName", plugin->GetFilterGroupName);
    Bind(handle, path, "PallixFilter_CanLocalize", plugin->CanLocalize);
    Bind(handle, path, "PallixFilter_GetSupportedFormats", plugin->GetSupportedFormats);
    Bind(handle, path, "PallixFilter_CreateFilterSettings", plugin->CreateFilterSettings);
    Bind(handle, path, "PallixFilter_ExecuteFilter", plugin->ExecuteFilter);
    Bind(handle, path, "PallixFilter_ReleaseBuffer", plugin->ReleaseBuffer);
    Bind(handle, path, "PallixFilter_LastError", plugin->LastError);
    Bind(handle, path, "PallixFilter_SetMessageHandler", plugin->SetMessageHandler);
    return plugin;
}

}  // namespace PallixHost
