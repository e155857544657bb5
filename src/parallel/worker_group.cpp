#include "parallel/worker_group.h"

#include <algorithm>
#include <memory>

#include "parallel/pallix_processor.h"

namespace FilterSpace {

bool RunWorkers(const std::vector<WorkerTask>& tasks, KernelFunction kernel, Semaphore& updater) {
    Semaphore synchronizer(0, std::max<std::int32_t>(1, static_cast<std::int32_t>(tasks.size())));
    // Declared after the synchronizer, so on every way out the workers are joined first.
    std::vector<std::unique_ptr<PallixProcessor>> workers;
    workers.reserve(tasks.size());
    for (const WorkerTask& t : tasks) {
        if (t.w < 1 || t.h < 1) continue;
        workers.push_back(
            std::make_unique<PallixProcessor>(&synchronizer, &updater, kernel, t.record, t.x, t.y, t.w, t.h));
    }
    for (std::size_t i = 0; i < workers.size(); ++i) synchronizer.Wait();
    for (auto& worker : workers) worker->Join();

    bool all = true;
    for (auto& worker : workers) {
        if (worker->Error()) std::rethrow_exception(worker->Error());
        all = all && worker->Result();
    }
    return all;
}

}  // namespace FilterSpace
