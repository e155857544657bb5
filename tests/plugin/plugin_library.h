// Loads the plug-in once, as a host does, and binds its C interface.
#pragma once

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "pallix/filter_abi.h"

namespace plugin_testing {

struct PluginLibrary {
    decltype(&PallixFilter_GetAPIVersion) GetAPIVersion;
    decltype(&PallixFilter_GetFilterVersion) GetFilterVersion;
    decltype(&PallixFilter_GetFilterName) GetFilterName;
    decltype(&PallixFilter_GetFilterGroupName) GetFilterGroupName;
    decltype(&PallixFilter_CanLocalize) CanLocalize;
    decltype(&PallixFilter_GetSupportedFormats) GetSupportedFormats;
    decltype(&PallixFilter_CreateFilterSettings) CreateFilterSettings;
    decltype(&PallixFilter_ExecuteFilter) ExecuteFilter;
    decltype(&PallixFilter_ReleaseBuffer) ReleaseBuffer;
    decltype(&PallixFilter_LastError) LastError;
    decltype(&PallixFilter_SetMessageHandler) SetMessageHandler;

    // Stays loaded for the whole process, like a host keeps its filters.
    static const PluginLibrary& Get() {
        static const PluginLibrary library;
        return library;
    }

private:
    PluginLibrary() {
        void* handle = dlopen(HSV_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + dlerror());
        Bind(handle, GetAPIVersion, "PallixFilter_GetAPIVersion");
        Bind(handle, GetFilterVersion, "PallixFilter_GetFilterVersion");
        Bind(handle, GetFilterName, "PallixFilter_GetFilterName");
        Bind(handle, GetFilterGroupName, "PallixFilter_GetFilterGroupName");
        Bind(handle, CanLocalize, "PallixFilter_CanLocalize");
        Bind(handle, GetSupportedFormats, "PallixFilter_GetSupportedFormats");
        Bind(handle, CreateFilterSettings, "PallixFilter_CreateFilterSettings");
        Bind(handle, ExecuteFilter, "PallixFilter_ExecuteFilter");
        Bind(handle, ReleaseBuffer, "PallixFilter_ReleaseBuffer");
        Bind(handle, LastError, "PallixFilter_LastError");
        Bind(handle, SetMessageHandler, "PallixFilter_SetMessageHandler");
    }
    template <typename F>
    static void Bind(void* handle, F& function, const char* name) {
        function = reinterpret_cast<F>(dlsym(handle, name));
        if (function == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    }
};

// A buffer or output block the plug-in handed over, released through the plug-in.
class HandedOver {
public:
    explicit HandedOver(std::uint8_t* p = nullptr) : p_(p) {}
    explicit HandedOver(std::intptr_t address) : p_(reinterpret_cast<std::uint8_t*>(address)) {}
    ~HandedOver() { PluginLibrary::Get().ReleaseBuffer(p_); }
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;
    std::uint8_t* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    std::uint8_t* p_;
};

}  // namespace plugin_testing
