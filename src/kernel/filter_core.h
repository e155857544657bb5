// The hue/saturation/value kernel: the only code that changes pixels.
//
// FilterCore clamps a region into the image, walks its rows, checks the host's kill flag
// and reports progress after each row; AdjustRow converts one row. Pixels are 3 bytes,
// blue, green, red. The region is read at its place in the input image and written from
// OutData onward, one OutStride per row. Arithmetic is IEEE double, each operation
// rounded on its own (this code is built without floating-point contraction).
//
// The kernel never knows about threads: a parallel caller hands it an updater, the
// semaphore that guards the host's progress counter, and a task record of its own.
#pragma once

#include <cstdint>

#include "filter/filtersettings.h"
#include "platform/semaphore.h"

namespace FilterSpace {

struct Shifts {
    double hue = 0.0;         // degrees
    double saturation = 0.0;  // -1 ... +1
    double value = 0.0;       // -1 ... +1
    // Hue 180, Saturation 500, Value 500: the pixels are copied, not recomputed.
    bool neutral = true;
};

Shifts MakeShifts(std::int32_t hue, std::int32_t saturation, std::int32_t value);

// The per-pixel arithmetic, always computed (also for neutral shifts).
// bgr: blue, green, red in and out.
void AdjustPixel(const std::uint8_t* in, std::uint8_t* out, const Shifts& shifts);

// One row of `width` pixels. `maskRow` is the mask row of the image row (or null: every
// pixel); `firstColumn` is the image column of in[0], which selects the mask bits.
void AdjustRow(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow, int firstColumn,
               int width, const Shifts& shifts);

// The kernel. False, with nothing touched, for a null record, InData 0, OutData 0,
// Width or Height below 1, or differing input and output channel counts; otherwise true,
// also when the kill flag ended the run early.
bool FilterCore(filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                Semaphore* updater);

using KernelFunction = bool (*)(filtersettings*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                Semaphore*);

}  // namespace FilterSpace
