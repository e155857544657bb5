// The rectangle rule shared by the kernel and the region copy: a start outside the image
// moves to its nearest row or column, a size below 1 reaches the image edge, and nothing
// reaches past it.
#pragma once

#include <cstdint>

namespace FilterSpace {

struct Region {
    std::int32_t x = 0, y = 0, width = 0, height = 0;
};

// Needs width >= 1 and height >= 1; the result then holds at least one pixel.
constexpr Region ClampRegion(std::int32_t width, std::int32_t height, std::int32_t sx, std::int32_t sy,
                             std::int32_t sw, std::int32_t sh) {
    Region r;
    r.x = sx < 0 ? 0 : sx > width - 1 ? width - 1 : sx;
    r.y = sy < 0 ? 0 : sy > height - 1 ? height - 1 : sy;
    r.width = sw < 1 ? width - r.x : (sw < width - r.x ? sw : width - r.x);
    r.height = sh < 1 ? height - r.y : (sh < height - r.y ? sh : height - r.y);
    return r;
}

}  // namespace FilterSpace
