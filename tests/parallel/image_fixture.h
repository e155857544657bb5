// Seeded mask planes for the executor tests.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "record/filtersettings.h"
#include "support/host_tree.h"

namespace FilterSpace::testing {

inline std::vector<std::uint8_t> RandomMask(std::int32_t width, std::int32_t height, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Each row starts on a new byte: 601 pixels take 76 bytes, with spare bits at the end.
    std::vector<std::uint8_t> mask(static_cast<std::size_t>((width + 7) / 8) * height);
    // The same seed repeats the same mask.
    for (auto& b : mask) b = static_cast<std::uint8_t>(rng());
    return mask;
}

}  // namespace FilterSpace::testing
