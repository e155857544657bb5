// filtersettings: the record of one filter run, built from the settings tree.
//
// A plain value: task records of a parallel run copy it whole, so it owns nothing.
// Address fields hold addresses of host memory (pixels, mask, counters, kill flag) and
// are address-wide; 0 means absent.
#pragma once

#include <cstdint>

namespace FilterSpace {

struct filtersettings {
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t InStride = 0;
    std::int32_t OutStride = 0;
    std::int32_t InChannelCount = 0;
    std::int32_t OutChannelCount = 0;
    std::int32_t InPixelSize = 0;
    std::int32_t OutPixelSize = 0;
    std::intptr_t MaskData = 0;
    std::intptr_t InData = 0;
    std::intptr_t OutData = 0;
    std::intptr_t ProcessingPtr = 0;   // host's progress counter
    std::intptr_t ProcessingSize = 0;  // host's total counter
    std::int32_t Enabled = 0;
    std::intptr_t KillSignal = 0;
    std::int32_t ExecutionSize = 1;
    std::int32_t TaskIndex = 0;
    std::int32_t PendingPixels = 0;
    std::int32_t Hue = 180;
    std::int32_t Saturation = 500;
    std::int32_t Value = 500;
};

}  // namespace FilterSpace
