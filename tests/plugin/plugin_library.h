// Loads the plug-in once, as a host does, through the host library's binder.
#pragma once

#include "host/plugin.h"

namespace plugin_testing {

// Stays loaded for the whole process, like a host keeps its filters.
inline const PallixHost::Plugin& Plugin() {
    static const auto plugin = PallixHost::LoadPlugin(HSV_PLUGIN_PATH);
    return *plugin;
}

// A buffer or output block the plug-in handed over, released through the plug-in.
class HandedOver {
public:
    explicit HandedOver(std::uint8_t* p = nullptr) : p_(p) {}
    explicit HandedOver(std::intptr_t address) : p_(reinterpret_cast<std::uint8_t*>(address)) {}
    ~HandedOver() { Plugin().ReleaseBuffer(p_); }
    HandedOver(const HandedOver&) = delete;
    HandedOver& operator=(const HandedOver&) = delete;
    std::uint8_t* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    std::uint8_t* p_;
};

}  // namespace plugin_testing
