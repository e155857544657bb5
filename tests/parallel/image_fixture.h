// Records over test images for running the executors directly.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "filter/filtersettings.h"
#include "support/host_tree.h"

namespace FilterSpace::testing {

inline filtersettings RecordFor(Image& in, Image& out, std::int32_t hue, std::int32_t saturation,
                                std::int32_t value) {
    filtersettings f;
    f.Width = out.width;
    f.Height = out.height;
    f.InStride = in.stride;
    f.OutStride = out.stride;
    f.InChannelCount = f.OutChannelCount = 3;
    f.InPixelSize = f.OutPixelSize = 24;
    f.InData = in.address();
    f.OutData = out.address();
    f.Enabled = 1;
    f.ExecutionSize = 1;
    f.Hue = hue;
    f.Saturation = saturation;
    f.Value = value;
    return f;
}

inline std::vector<std::uint8_t> RandomMask(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>((width + 7) / 8) * height);
    for (auto& b : mask) b = static_cast<std::uint8_t>(rng());
    return mask;
}

}  // namespace FilterSpace::testing
