#include "parallel/worker_group.h"

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace FilterSpace {

namespace {

// The jobs of one call, and what the caller waits on.
struct Batch {
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t remaining = 0;
};

struct Job {
    WorkerTask task;
    KernelFunction kernel;
    Semaphore* updater;
    Batch* batch;
    bool result = false;
    std::exception_ptr error;
};

// An error is caught on the worker (an exception leaving a thread would end the host) and
// kept for the caller. The last count is taken and signalled under the batch's lock, so
// the caller, who can only return after taking that lock, never sees its batch gone
// while a worker still touches it.
void Execute(Job& job) noexcept {
    try {
        job.result = job.kernel(job.task.record, job.task.x, job.task.y, job.task.w, job.task.h, job.updater);
    } catch (...) {
        job.error = std::current_exception();
    }
    std::lock_guard lock(job.batch->mutex);
    if (--job.batch->remaining == 0) job.batch->finished.notify_all();
}

class WorkerPool {
public:
    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    ~WorkerPool() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_all();
        for (std::thread& t : threads_) t.join();
    }

    // Queues the jobs, each with a thread of its own: idle ones first, new ones for the
    // rest. Threads are started before any job is queued, so a thread that cannot be
    // started raises here with no kernel run.
    void Submit(std::vector<Job>& jobs) {
        std::lock_guard lock(mutex_);
        const std::size_t reserved = std::min(free_, jobs.size());
        std::size_t started = 0;
        try {
            for (; started < jobs.size() - reserved; ++started) threads_.emplace_back(&WorkerPool::Loop, this);
        } catch (...) {
            free_ += started;  // they wait like any idle thread
            throw;
        }
        free_ -= reserved;
        for (Job& job : jobs) queue_.push_back(&job);
        wake_.notify_all();
    }

    std::mutex& Mutex() { return mutex_; }

private:
    // free_ counts the idle threads that no queued job has claimed; a new thread is
    // claimed from its start. Any waiting thread may take any queued job: only the count
    // matters.
    void Loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            if (queue_.empty()) return;
            Job* job = queue_.front();
            queue_.pop_front();
            lock.unlock();
            Execute(*job);
            lock.lock();
            ++free_;
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Job*> queue_;
    std::vector<std::thread> threads_;
    std::size_t free_ = 0;
    bool stopping_ = false;
};

// The pool of this process. Destroyed (its threads joined) at exit or when the library
// is unloaded. A child made by fork has none of the parent's threads: it leaves the
// parent's pool alone, never to be touched, and makes its own.
class PoolHolder {
public:
    PoolHolder() {
        pthread_atfork(&PoolHolder::BeforeFork, &PoolHolder::AfterForkInParent, &PoolHolder::AfterForkInChild);
    }
    ~PoolHolder() {
        std::lock_guard lock(guard_);
        delete pool_;
        pool_ = nullptr;
    }

    WorkerPool& Pool() {
        std::lock_guard lock(guard_);
        if (pool_ == nullptr) pool_ = new WorkerPool;
        return *pool_;
    }

    static PoolHolder& Instance() {
        static PoolHolder holder;
        return holder;
    }

private:
    // The fork waits for any submission in progress, so that the child copies no lock
    // held half-way.
    static void BeforeFork() {
        PoolHolder& h = Instance();
        h.guard_.lock();
        if (h.pool_ != nullptr) h.pool_->Mutex().lock();
    }
    static void AfterForkInParent() {
        PoolHolder& h = Instance();
        if (h.pool_ != nullptr) h.pool_->Mutex().unlock();
        h.guard_.unlock();
    }
    static void AfterForkInChild() {
        PoolHolder& h = Instance();
        h.pool_ = nullptr;  // its threads are not in this process: leaked on purpose
        h.guard_.unlock();
    }

    std::mutex guard_;
    WorkerPool* pool_ = nullptr;
};

}  // namespace

bool RunWorkers(const std::vector<WorkerTask>& tasks, KernelFunction kernel, Semaphore& updater) {
    Batch batch;
    std::vector<Job> jobs;
    jobs.reserve(tasks.size());
    for (const WorkerTask& t : tasks) {
        if (t.w < 1 || t.h < 1) continue;
        jobs.push_back({t, kernel, &updater, &batch, false, nullptr});
    }
    if (jobs.empty()) return true;
    batch.remaining = jobs.size();
    PoolHolder::Instance().Pool().Submit(jobs);
    {
        std::unique_lock lock(batch.mutex);
        batch.finished.wait(lock, [&] { return batch.remaining == 0; });
    }

    bool all = true;
    for (const Job& job : jobs) {
        if (job.error) std::rethrow_exception(job.error);
        all = all && job.result;
    }
    return all;
}

}  // namespace FilterSpace
