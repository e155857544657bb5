// The quality a JPEG was written at, estimated from its quantisation tables the way
// ImageMagick does: the tables' sum and four sample entries are compared with those the
// IJG library makes at each quality from 1 to 100.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace hsvadjust {

// One table in natural (row by row) order, as the decoder holds it, not the zigzag
// order of the file.
using QuantTable = std::array<std::uint16_t, 64>;

// `tables` by table number (0 to 3), an absent table as nullopt. Returns nullopt when
// the tables match no quality (tables of some other encoder far from the IJG ones).
std::optional<int> EstimateJpegQuality(const std::array<std::optional<QuantTable>, 4>& tables);

}  // namespace hsvadjust
