// The GIF layout check: each frame's LZW data held against the pixels its descriptor
// announces, through InputBytes before a decoder sees the file.
#pragma once

#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

// For a GIF (by its signature): why a frame's data cannot hold the pixels its descriptor
// announces, or nullopt. With `refuseDamage` false (--fail-on none) nothing is refused:
// a short frame costs no more than its canvas, which --max-pixels bounds.
std::optional<std::string> CheckGifLayout(const InputBytes& bytes, bool refuseDamage = true);

}  // namespace hsvadjust
