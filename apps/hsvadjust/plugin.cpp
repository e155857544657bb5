/*
 * Finds the filter's shared library, loads it and fills a Plugin with its entry points.
 * ResolvePluginPath chooses the file, LoadPlugin opens it, and Bind looks up one symbol for each
 * function pointer. Each step reports trouble by throwing Failure with kFailed, so a returned
 * Plugin has every pointer set.
 */
#include "plugin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "failure.h"

namespace hsvadjust {

namespace {

constexpr const char* kLibraryName = "libhsvfilter.so";

// Function is deduced from the field passed as target, so each address is cast to that field's
// declared type. Only the symbol's presence is checked, not its signature.
template <typename Function>
void Bind(void* handle, const std::string& path, const char* symbol, Function& target) {
    void* address = dlsym(handle, symbol);
    if (address == nullptr) throw Failure(kFailed, path + ": not a Pallix filter plug-in (no " + symbol + ")");
    target = reinterpret_cast<Function>(address);
}

}  // namespace

std::string Plugin::LastErrorText() const {
    // Needs a Plugin filled by LoadPlugin, since LastError is null until bound.
    const char* text = LastError();
    return text == nullptr ? std::string() : std::string(text);
}

std::string ResolvePluginPath(const std::string& option) {
    if (!option.empty()) return option;
    // A variable that is set but empty counts as unset.
    if (const char* env = std::getenv("HSVFILTER_PLUGIN"); env != nullptr && *env != '\0') return env;

    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) throw Failure(kFailed, "cannot find the plug-in: the executable's own path is unknown");
    const std::filesystem::path dir = self.parent_path();
    // For /opt/x/bin/tool this tries /opt/x/bin/libhsvfilter.so, then /opt/x/lib/libhsvfilter.so
    // once the ".." is normalised away. With the error code passed, a candidate that cannot be
    // examined counts as absent instead of throwing.
    for (const auto& candidate : {dir / kLibraryName, dir / ".." / "lib" / kLibraryName}) {
        if (std::filesystem::exists(candidate, error)) return candidate.lexically_normal().string();
    }
    throw Failure(kFailed, std::string("cannot find the plug-in ") + kLibraryName + " beside " + dir.string() +
                               " (give --plugin PATH or set HSVFILTER_PLUGIN)");
}

std::unique_ptr<Plugin> LoadPlugin(const std::string& path) {
    // A bare name would make dlopen search the library path; the user named a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    // The handle is never closed: the plug-in may have started Qt's GUI machinery, whose
    // teardown at exit must still find its code.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        // dlerror clears its message when read, so it is called once and the result kept.
        const char* why = dlerror();
        throw Failure(kFailed, path + ": cannot load the plug-in: " + (why != nullptr ? why : "unknown error"));
    }
    auto plugin = std::make_unique<Plugin>();
    // Keeps the path as the caller gave it, without the added "./".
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

}  // namespace hsvadjust
