// Parallel execution of a kernel over one image: block execution (the image cut into a
// grid of blocks, one worker thread per block), box execution for kernels that read a
// neighbourhood (blocks kept apart by strips that run first into buffers of their own),
// and the progress report that kernels running on workers share.
//
// The caller's record and the host memory it addresses are borrowed. The partition, the
// workers and the semaphores live for one call, and every worker is joined before any of
// them goes, on every path. The executors return when every worker has finished; an
// error raised by a kernel on a worker is raised again on the calling thread then (of
// several, the first worker's in start order).
//
// `processors` bounds the number of workers; ImageFilterBase passes the machine's.
#pragma once

#include <cstdint>

#include "record/filtersettings.h"
#include "kernel/filter_core.h"
#include "platform/semaphore.h"

namespace FilterSpace {

// Runs the kernel over the whole image, on the calling thread when the image has fewer
// than 10000 pixels or `Enabled` is below 1 (the kernel's result), otherwise one worker
// per non-empty block of the grid (true when every kernel returned true). Needs
// ExecutionSize >= 1 and the record's PendingPixels at 0.
bool RunBlockExecution(filtersettings* fsets, KernelFunction FilterCorePtr, std::int32_t processors);

// Like RunBlockExecution, for kernels whose pixels depend on a neighbourhood
// ExecutionSize wide: row strips, then column strips, then blocks, each phase finished
// before the next, and the strips copied into the image last. A run that yields a single
// block, or no layout with room for blocks between the strips, runs on the calling
// thread. ExecutionSize below 1 runs as block execution with 1, restored afterwards.
bool RunBoxExecution(filtersettings* fsets, KernelFunction FilterCorePtr, std::int32_t processors);

// Adds a kernel's processed pixels to its task record's PendingPixels and moves them to
// the host's progress counter when it can: with an updater only while holding it, and
// for more than 10000 pixels only if the updater comes within 5 ms (else they stay
// pending for the next report).
void ReportFilterStatus(filtersettings* f, std::int32_t processed_pixels, Semaphore* updater);

}  // namespace FilterSpace
