// Runs the kernel once per rectangle, each on a worker thread of its own, and waits for all
// of them: the shared step of every phase of the executors.
//
// The worker threads are kept between calls: starting 15 threads costs about half a
// millisecond, as much as the kernel spends on a megapixel. Every rectangle still gets a
// thread to itself at once (the pool grows while fewer threads are idle than rectangles
// wait), so calls from several host threads at once, or a kernel that runs workers of
// its own, never wait for one another's rectangles. The threads end when the library is
// unloaded or the process exits; a child made by fork starts a pool of its own.
#pragma once

#include <cstdint>
#include <vector>

#include "kernel/filter_core.h"
#include "platform/semaphore.h"
#include "record/filtersettings.h"

namespace FilterSpace {

struct WorkerTask {
    filtersettings* record;
    std::int32_t x, y, w, h;
};

// True when every kernel returned true. A rectangle without width or height gets no
// worker: the kernel would read a size below 1 as reaching to the image edge and write
// pixels that belong to another worker. After every worker has finished, the first error
// raised on one (in task order) is raised here.
bool RunWorkers(const std::vector<WorkerTask>& tasks, KernelFunction kernel, Semaphore& updater);

}  // namespace FilterSpace
