// The filter plug-in as this host sees it: the C interface, bound with dlopen/dlsym.
//
// Nothing of the filter's own code is linked in. Buffers the plug-in hands over are held
// in PluginBuffer, which returns them with PallixFilter_ReleaseBuffer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pallix/filter_abi.h"

namespace hsvadjust {

struct Plugin {
    std::string path;
    decltype(&PallixFilter_GetAPIVersion) GetAPIVersion = nullptr;
    decltype(&PallixFilter_GetFilterVersion) GetFilterVersion = nullptr;
    decltype(&PallixFilter_GetFilterName) GetFilterName = nullptr;
    decltype(&PallixFilter_GetFilterGroupName) GetFilterGroupName = nullptr;
    decltype(&PallixFilter_CanLocalize) CanLocalize = nullptr;
    decltype(&PallixFilter_GetSupportedFormats) GetSupportedFormats = nullptr;
    decltype(&PallixFilter_CreateFilterSettings) CreateFilterSettings = nullptr;
    decltype(&PallixFilter_ExecuteFilter) ExecuteFilter = nullptr;
    decltype(&PallixFilter_ReleaseBuffer) ReleaseBuffer = nullptr;
    decltype(&PallixFilter_LastError) LastError = nullptr;
    decltype(&PallixFilter_SetMessageHandler) SetMessageHandler = nullptr;

    // Why the last call failed, or "" (the plug-in's text, never null here).
    std::string LastErrorText() const;
};

// The plug-in to load: `option` when given, else $HSVFILTER_PLUGIN, else
// libhsvfilter.so beside the executable, else ../lib/libhsvfilter.so from it.
std::string ResolvePluginPath(const std::string& option);

// Loads and binds every function of the interface; throws Failure on any miss.
std::unique_ptr<Plugin> LoadPlugin(const std::string& path);

class PluginBuffer {
public:
    PluginBuffer(const Plugin& plugin, std::uint8_t* buffer) : plugin_(&plugin), buffer_(buffer) {}
    ~PluginBuffer() { plugin_->ReleaseBuffer(buffer_); }
    PluginBuffer(const PluginBuffer&) = delete;
    PluginBuffer& operator=(const PluginBuffer&) = delete;
    std::uint8_t* get() const { return buffer_; }

private:
    const Plugin* plugin_;
    std::uint8_t* buffer_;
};

}  // namespace hsvadjust
