// How a region is walked: the kernel's guards, the region clamped into the image, the
// rows with their mask rows, and after each row the progress report and the kill check.
// What each pixel becomes is colour_arithmetic's; the row function comes from
// row_function.
//
// The region is read at its place in the input image and written from OutData onward,
// one OutStride per row. A parallel caller hands the kernel the updater that guards the
// host's progress counter, and a task record of its own.
#pragma once

#include <cstdint>

#include "kernel/colour_arithmetic.h"
#include "platform/semaphore.h"
#include "record/filtersettings.h"

namespace FilterSpace {

// False, with nothing touched, for a null record, InData 0, OutData 0, Width or Height
// below 1, differing input and output channel counts, fewer than 3 channels, input rows
// shorter than Width pixels of ChannelCount bytes, or output rows shorter than the
// region's 3-byte pixels; otherwise true, also when the kill flag ended the run early.
bool FilterCore(filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                Semaphore* updater);

using KernelFunction = bool (*)(filtersettings*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                Semaphore*);

}  // namespace FilterSpace
