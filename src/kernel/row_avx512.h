// The AVX-512 rendering of AdjustRow: eight doubles per register, the same operations in
// the same order as the scalar reference. Only on x86-64, and only to be called where the
// processor runs AVX-512 F, BW, DQ and VL and the system saves its registers (row_function
// checks).
#pragma once

#include <cstdint>

#include "kernel/colour_arithmetic.h"

namespace FilterSpace {

#if defined(__x86_64__)
#define HSV_HAVE_AVX512_ROW 1

// Same contract and the same bytes as AdjustRow.
void AdjustRowAvx512(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow, int firstColumn,
                     int width, const Shifts& shifts);
#endif

}  // namespace FilterSpace
