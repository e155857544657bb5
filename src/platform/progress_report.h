// The one way processed pixels reach the host's progress counter, for the kernel and for
// kernels that report through the filter base.
#pragma once

#include <cstdint>

#include "platform/semaphore.h"

namespace FilterSpace {

// Pending counts above this try the updater only for a bounded wait, so a large report
// never holds a worker back behind another worker's.
constexpr std::int32_t kProgressWaitThreshold = 10000;

// Adds `pixels` to `pending` (wrapping like the host's 32-bit counter) and moves the
// pending count to the counter at `counter` when it can: at once without an updater;
// with one, only while holding it, and above the threshold only if it comes within
// `waitMilliseconds` (else the count stays pending for the next report). A counter
// address of 0 receives nothing.
void ReportProgress(std::intptr_t counter, std::int32_t& pending, std::int32_t pixels, Semaphore* updater,
                    std::int32_t waitMilliseconds);

}  // namespace FilterSpace
