// Starts one PallixProcessor per rectangle and waits for all of them: the shared step of
// every phase of the executors.
#pragma once

#include <cstdint>
#include <vector>

#include "record/filtersettings.h"
#include "kernel/filter_core.h"
#include "platform/semaphore.h"

namespace FilterSpace {

struct WorkerTask {
    filtersettings* record;
    std::int32_t x, y, w, h;
};

// True when every kernel returned true. A rectangle without width or height starts no
// worker: the kernel would read a size below 1 as reaching to the image edge and write
// pixels that belong to another worker. After every worker has been joined, the first
// error raised on one (in start order) is raised here.
bool RunWorkers(const std::vector<WorkerTask>& tasks, KernelFunction kernel, Semaphore& updater);

}  // namespace FilterSpace
