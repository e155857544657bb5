// What a pixel becomes: the hue/saturation/value arithmetic on 3-byte pixels (blue,
// green, red), and one row of it. Nothing here sees a region, a thread or the host.
//
// Arithmetic is IEEE double, each operation rounded on its own (this code is built
// without floating-point contraction): the truncation to bytes makes the result depend on
// the last bit. This scalar code is the reference every vector variant must match.
#pragma once

#include <cstdint>

namespace FilterSpace {

struct Shifts {
    double hue = 0.0;         // degrees
    double saturation = 0.0;  // -1 ... +1
    double value = 0.0;       // -1 ... +1
    // Hue 180, Saturation 500, Value 500: the pixels are copied, not recomputed.
    bool neutral = true;
};

// Any values the record can hold; none is checked or clamped.
Shifts MakeShifts(std::int32_t hue, std::int32_t saturation, std::int32_t value);

// The per-pixel arithmetic, always computed (also for neutral shifts).
void AdjustPixel(const std::uint8_t* in, std::uint8_t* out, const Shifts& shifts);

// One row of `width` pixels. `maskRow` is the mask row of the image row (or null: every
// pixel); `firstColumn` is the image column of in[0], which selects the mask bits.
void AdjustRow(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow, int firstColumn,
               int width, const Shifts& shifts);

}  // namespace FilterSpace
