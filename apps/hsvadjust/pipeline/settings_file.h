// The settings file that carries the three filter parameters in the text form of the
// settings tree. Only Hue, Saturation and Value are ever taken from a file; the
// geometry and every address are the host's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "host/parameters.h"

namespace hsvadjust {

// The host library's, for the whole program.
using PallixHost::kHueRange;
using PallixHost::kSaturationRange;
using PallixHost::kValueRange;
using PallixHost::ParameterRange;
using PallixHost::Parameters;

// Overwrites the parameters the file names; throws Failure naming the file and the key.
void ReadSettingsFile(const std::string& path, Parameters& parameters);
void WriteSettingsFile(const std::string& path, const Parameters& parameters);

}  // namespace hsvadjust
