// The one place that picks how a row is computed: the fastest variant the processor
// runs (AVX-512, else AVX2, else the scalar reference), chosen once per process.
//
// HSVFILTER_NO_VECTOR set to anything but "" or "0" forces the scalar path, so that one
// binary can be compared against itself. HSVFILTER_ROW set to a variant's name ("scalar",
// "avx2", "avx512") picks that one where the processor runs it; a name it cannot run, or
// none of these, leaves the usual choice.
#pragma once

#include <cstdint>
#include <span>

#include "kernel/colour_arithmetic.h"

namespace FilterSpace {

using RowFunction = void (*)(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow,
                             int firstColumn, int width, const Shifts& shifts);

// One row function this build holds.
struct RowVariant {
    const char* name;       // "scalar", "avx2", "avx512"
    RowFunction function;
    const char* needs;      // what a processor needs to run it, for messages
    bool runs;              // whether this processor and its operating system run it
};

// Every variant this build holds, slowest first: the scalar reference, then the vector
// ones. The table is made once; the same span every time.
std::span<const RowVariant> RowVariants();

// The row function the kernel uses.
RowFunction ActiveRowFunction();

// The fastest vector variant this processor runs, or null when there is none.
RowFunction VectorRowFunction();

// The active variant's name, for reports: "scalar", "avx2" or "avx512".
const char* ActiveRowFunctionName();

}  // namespace FilterSpace
