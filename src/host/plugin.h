// A Pallix filter plug-in as a host sees it: the C interface, bound with dlopen/dlsym.
//
// Part of hsv_host, the small host-side library (with host_tree.h and block_run.h) that
// any program driving a plug-in through its C interface can use: it depends on the tree
// and platform libraries and libdl only. Nothing of the filter's own code is linked in.
// Buffers the plug-in hands over are held in PluginBuffer, which returns them with
// PallixFilter_ReleaseBuffer.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "pallix/filter_abi.h"

namespace PallixHost {

// Why a plug-in could not be loaded or bound; the text names the path.
class PluginError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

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

    // Why the last call on this thread failed, or "" (never null here).
    std::string LastErrorText() const;
};

// Loads the library at `path` and binds every function of the interface; throws
// PluginError on any miss. A path without a slash is taken relative to the working
// directory, never searched for on the library path. The library stays loaded for the
// life of the process: a plug-in may have started machinery (a GUI toolkit) whose
// teardown at exit must still find its code.
std::unique_ptr<Plugin> LoadPlugin(const std::string& path);

class PluginBuffer {
public:
    PluginBuffer(const Plugin& plugin, std::uint8_t* buffer) : plugin_(&plugin), buffer_(buffer) {}
    ~PluginBuffer() { plugin_->ReleaseBuffer(buffer_); }
    PluginBuffer(const PluginBuffer&) = delete;
    PluginBuffer& operator=(const PluginBuffer&) = delete;
    std::uint8_t* get() const { return buffer_; }
    explicit operator bool() const { return buffer_ != nullptr; }

private:
    const Plugin* plugin_;
    std::uint8_t* buffer_;
};

}  // namespace PallixHost
