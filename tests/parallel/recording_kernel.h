// A kernel that only records how it was called: the rectangle, its task record, whether
// it had an updater and whether it ran on the calling thread. Its result is chosen by
// the test.
#pragma once

#include <algorithm>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "record/filtersettings.h"
#include "platform/semaphore.h"

namespace FilterSpace::testing {

struct KernelCall {
    std::int32_t x, y, w, h;
    std::int32_t taskIndex;
    std::intptr_t outData;
    std::int32_t outStride;
    bool withUpdater;
    bool onCallingThread;

    auto Key() const { return std::tie(y, x, outStride, outData); }
    bool operator<(const KernelCall& o) const { return Key() < o.Key(); }
};

class RecordingKernel {
public:
    static void Reset(bool result) {
        std::lock_guard lock(mutex_);
        calls_.clear();
        result_ = result;
        caller_ = std::this_thread::get_id();
    }

    static bool Kernel(filtersettings* f, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                       Semaphore* updater) {
        std::lock_guard lock(mutex_);
        calls_.push_back({x, y, w, h, f->TaskIndex, f->OutData, f->OutStride, updater != nullptr,
                          std::this_thread::get_id() == caller_});
        return result_;
    }

    // In a fixed order, since workers finish in any.
    static std::vector<KernelCall> SortedCalls() {
        std::lock_guard lock(mutex_);
        auto calls = calls_;
        std::sort(calls.begin(), calls.end());
        return calls;
    }

private:
    static inline std::mutex mutex_;
    static inline std::vector<KernelCall> calls_;
    static inline bool result_ = true;
    static inline std::thread::id caller_;
};

}  // namespace FilterSpace::testing
