// The AVX2 rendering of AdjustRow: four doubles per register, the same operations in the
// same order as the scalar reference, every branch of it taken by lane masks. Only on
// x86-64, and only to be called where the processor runs AVX2 (row_function checks).
#pragma once

#include <cstdint>

#include "kernel/colour_arithmetic.h"

namespace FilterSpace {

#if defined(__x86_64__)
#define HSV_HAVE_AVX2_ROW 1

// Same contract and the same bytes as AdjustRow.
void AdjustRowAvx2(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow, int firstColumn,
                   int width, const Shifts& shifts);
#endif

}  // namespace FilterSpace
