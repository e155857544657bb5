#pragma once

#include <cstdint>

namespace FilterSpace {

// The number of processors this process may run on (its affinity mask), at least 1.
std::int32_t ProcessorCount();

}  // namespace FilterSpace
