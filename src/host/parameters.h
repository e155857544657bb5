// The filter's three parameters as a host holds them, with the ranges the filter accepts.
// Neutral values (180, 500, 500) leave every pixel as it was.
#pragma once

#include <cstdint>

namespace PallixHost {

struct Parameters {
    std::int32_t hue = 180;
    std::int32_t saturation = 500;
    std::int32_t value = 500;
};

// A parameter's key in the settings tree and its inclusive range.
struct ParameterRange {
    const char16_t* key;
    std::int32_t lowest, highest;
};
inline constexpr ParameterRange kHueRange{u"Hue", 0, 360};
inline constexpr ParameterRange kSaturationRange{u"Saturation", 0, 1000};
inline constexpr ParameterRange kValueRange{u"Value", 0, 1000};

}  // namespace PallixHost
