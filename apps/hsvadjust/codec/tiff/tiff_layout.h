// The TIFF layout check: the strips of the first image held against the rows they must
// decode to, through InputBytes before a decoder sees the file.
#pragma once

#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

// For a classic TIFF in strips, uncompressed or in LZW, deflate or PackBits (by its
// signature): why its strips cannot hold the rows of its first image, or nullopt. With
// `refuseDamage` false (--fail-on none) nothing is refused.
std::optional<std::string> CheckTiffLayout(const InputBytes& bytes, bool refuseDamage = true);

}  // namespace hsvadjust
