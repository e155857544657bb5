#include "util/compare.h"

#include <cstdint>

namespace FilterSpace {

int compare(const void* a, const void* b) {
    const std::int32_t first = *static_cast<const std::int32_t*>(a);
    const std::int32_t second = *static_cast<const std::int32_t*>(b);
    // Not first - second: that overflows for operands far apart.
    return (first > second) - (first < second);
}

}  // namespace FilterSpace
