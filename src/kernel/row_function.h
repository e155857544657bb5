// The one place that picks how a row is computed: the scalar reference by default, a
// vector variant where the processor has one, chosen once per process.
//
// HSVFILTER_NO_VECTOR set to anything but "" or "0" forces the scalar path, so that one
// binary can be compared against itself.
#pragma once

#include <cstdint>

#include "kernel/colour_arithmetic.h"

namespace FilterSpace {

using RowFunction = void (*)(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow,
                             int firstColumn, int width, const Shifts& shifts);

// The row function the kernel uses.
RowFunction ActiveRowFunction();

// The fastest vector variant this processor runs, or null when there is none.
RowFunction VectorRowFunction();

// A short name for reports: "scalar", or the vector variant's.
const char* ActiveRowFunctionName();

}  // namespace FilterSpace
