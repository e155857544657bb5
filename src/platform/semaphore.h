// Semaphore: a counting semaphore with an initial and a maximum count.
//
// The parallel executors use two roles: the synchronizer (initial 0, one release per
// finished worker) and the updater (initial 1, maximum 1), the lock on the host's
// progress counter. Releasing beyond the maximum is a programming error and throws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace FilterSpace {

class Semaphore {
public:
    Semaphore(std::int32_t initialCount, std::int32_t maximumCount);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    void Release();
    void Wait();
    // True when the semaphore was obtained within the time-out.
    bool WaitFor(std::int32_t milliseconds);

private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::int32_t count_;
    const std::int32_t maximum_;
};

}  // namespace FilterSpace
