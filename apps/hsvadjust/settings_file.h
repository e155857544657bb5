// The three filter parameters and the settings file that carries them in the text form
// of the settings tree. Only Hue, Saturation and Value are ever taken from a file; the
// geometry and every address are the host's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hsvadjust {

struct Parameters {
    std::int32_t hue = 180;
    std::int32_t saturation = 500;
    std::int32_t value = 500;
};

struct ParameterRange {
    const char16_t* key;
    std::int32_t lowest, highest;
};
inline constexpr ParameterRange kHueRange{u"Hue", 0, 360};
inline constexpr ParameterRange kSaturationRange{u"Saturation", 0, 1000};
inline constexpr ParameterRange kValueRange{u"Value", 0, 1000};

// Overwrites the parameters the file names; throws Failure naming the file and the key.
void ReadSettingsFile(const std::string& path, Parameters& parameters);
void WriteSettingsFile(const std::string& path, const Parameters& parameters);

}  // namespace hsvadjust
