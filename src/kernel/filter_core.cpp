#include "kernel/filter_core.h"

#include <cstdlib>

#include "kernel/region.h"
#include "kernel/row_function.h"
#include "pallix/filter_abi.h"
#include "platform/host_variable.h"
#include "platform/progress_report.h"

namespace FilterSpace {

namespace {

constexpr std::int32_t kProgressWaitMilliseconds = 10;

}  // namespace

bool FilterCore(filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                Semaphore* updater) {
    if (settings == nullptr) return false;
    const filtersettings& f = *settings;
    if (f.InData == 0 || f.OutData == 0) return false;
    if (f.Width < 1 || f.Height < 1) return false;
    if (f.InChannelCount != f.OutChannelCount) return false;
    // The walk steps 3 bytes a pixel and starts a region ChannelCount bytes a pixel in:
    // a record whose rows are shorter than that describes less memory than is walked.
    if (f.InChannelCount < 3) return false;
    if (std::llabs(f.InStride) < static_cast<std::int64_t>(f.Width) * f.InChannelCount) return false;

    const Region region = ClampRegion(f.Width, f.Height, sx, sy, sw, sh);
    if (std::llabs(f.OutStride) < static_cast<std::int64_t>(region.width) * 3) return false;
    const Shifts shifts = MakeShifts(f.Hue, f.Saturation, f.Value);
    const RowFunction adjustRow = ActiveRowFunction();
    const std::int64_t maskRowBytes = PALLIX_MASK_ROW_BYTES(f.Width);
    const std::uint8_t* maskRow = f.MaskData == 0 ? nullptr
                                                  : reinterpret_cast<const std::uint8_t*>(f.MaskData) +
                                                        static_cast<std::int64_t>(region.y) * maskRowBytes;

    const auto* in = reinterpret_cast<const std::uint8_t*>(f.InData) +
                     static_cast<std::int64_t>(region.y) * f.InStride +
                     static_cast<std::int64_t>(region.x) * f.InChannelCount;
    auto* out = reinterpret_cast<std::uint8_t*>(f.OutData);
    std::int32_t pending = 0;
    // With an updater, rows are offered in batches of at least kProgressWaitThreshold
    // pixels. Workers that each take the shared lock after every row of a block a few
    // hundred pixels wide queue on it: on 15 threads a 2000 x 2000 image took 31 ms this
    // way against 3.4 ms without a counter. Rows held back are offered before a kill's
    // return and at the end, so the counter still receives every finished row.
    std::int64_t held = 0;
    const bool batched = updater != nullptr && f.ProcessingPtr != 0;
    auto offerHeld = [&] {
        // Wraps like the host's 32-bit counter.
        ReportProgress(f.ProcessingPtr, pending, static_cast<std::int32_t>(static_cast<std::uint32_t>(held)), updater,
                       kProgressWaitMilliseconds);
        held = 0;
    };

    for (std::int32_t row = 0; row < region.height; ++row) {
        adjustRow(in, out, maskRow, region.x, region.width, shifts);
        in += f.InStride;
        out += f.OutStride;
        if (maskRow != nullptr) maskRow += maskRowBytes;

        if (batched) {
            held += region.width;
            if (held >= kProgressWaitThreshold) offerHeld();
        } else {
            ReportProgress(f.ProcessingPtr, pending, region.width, updater, kProgressWaitMilliseconds);
        }
        if (f.KillSignal != 0 && LoadHostVariable(f.KillSignal) != 0) {
            if (held != 0) offerHeld();
            return true;
        }
    }
    if (held != 0) offerHeld();
    return true;
}

}  // namespace FilterSpace
