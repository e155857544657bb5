/*
 * Collects pixels in the caller's pending count and passes the whole sum on when the updater
 * allows.
 */
#include "platform/progress_report.h"

#include "platform/host_variable.h"

namespace FilterSpace {

void ReportProgress(std::intptr_t counter, std::int32_t& pending, std::int32_t pixels, Semaphore* updater,
                    std::int32_t waitMilliseconds) {
    pending = static_cast<std::int32_t>(static_cast<std::uint32_t>(pending) + static_cast<std::uint32_t>(pixels));
    if (counter == 0) return;
    if (updater != nullptr) {
        // The sum decides, not this report alone: 6000 pending plus 5000 new makes 11000 and takes
        // the bounded wait. On a time-out the sum is kept, so no pixels are lost.
        if (pending > kProgressWaitThreshold) {
            if (!updater->WaitFor(waitMilliseconds)) return;
        } else {
            updater->Wait();
        }
    }
    AddToHostVariable(counter, pending);
    pending = 0;
    if (updater != nullptr) updater->Release();
}

}  // namespace FilterSpace
