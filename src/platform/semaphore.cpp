/*
 * Guards a count with a mutex and lets waiters sleep on a condition variable until it is above
 * zero.
 */
#include "platform/semaphore.h"

#include <stdexcept>

namespace FilterSpace {

Semaphore::Semaphore(std::int32_t initialCount, std::int32_t maximumCount)
    : count_(initialCount), maximum_(maximumCount) {
    if (maximumCount < 1 || initialCount < 0 || initialCount > maximumCount)
        throw std::invalid_argument("semaphore counts out of range");
}

void Semaphore::Release() {
    {
        std::lock_guard lock(mutex_);
        // Throws before the count changes, so a refused release leaves the semaphore as it was.
        if (count_ >= maximum_) throw std::logic_error("semaphore released beyond its maximum count");
        ++count_;
    }
    // Signalled after the lock is dropped, so the woken thread need not wait for it.
    available_.notify_one();
}

void Semaphore::Wait() {
    std::unique_lock lock(mutex_);
    available_.wait(lock, [this] { return count_ > 0; });
    --count_;
}

bool Semaphore::WaitFor(std::int32_t milliseconds) {
    std::unique_lock lock(mutex_);
    // The condition is tested before sleeping and again at the time-out, so a free semaphore is
    // obtained even with a wait of 0.
    if (!available_.wait_for(lock, std::chrono::milliseconds(milliseconds), [this] { return count_ > 0; }))
        return false;
    --count_;
    return true;
}

}  // namespace FilterSpace
