// The filter takes its pixels blue first; libvips and the codecs hold them red first.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

// Red and blue exchanged in `count` pixels of 3 bytes, from `from` to `to`: the same
// memory, or memory that does not overlap it.
void SwapRedBlue(const std::uint8_t* from, std::uint8_t* to, std::size_t count);

}  // namespace hsvadjust
