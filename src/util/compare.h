// Three-way comparison of the int32 values at a and b (-1, 0, 1), in the form std::qsort takes.
#pragma once

namespace FilterSpace {

int compare(const void* a, const void* b);

}  // namespace FilterSpace
