// PallixProcessor: one worker of a parallel run. Its thread runs the kernel once over
// one rectangle with the worker's own task record, then releases the synchronizer.
//
// The thread starts in the constructor and is joined by Join or the destructor, so the
// task record, the semaphores and the partition it borrows outlive it on every path. An
// error raised by the kernel is caught on the worker (an exception leaving a thread
// would end the host) and kept for the caller, who raises it after the join.
#pragma once

#include <cstdint>
#include <exception>
#include <thread>

#include "record/filtersettings.h"
#include "kernel/filter_core.h"
#include "platform/semaphore.h"

namespace FilterSpace {

class PallixProcessor {
public:
    PallixProcessor(Semaphore* synchronizer, Semaphore* updater, KernelFunction _func, filtersettings* _fset,
                    std::int32_t _x, std::int32_t _y, std::int32_t _w, std::int32_t _h);
    ~PallixProcessor();
    PallixProcessor(const PallixProcessor&) = delete;
    PallixProcessor& operator=(const PallixProcessor&) = delete;

    void Join();

    // Valid after Join.
    bool Result() const { return result_; }
    const std::exception_ptr& Error() const { return error_; }

    KernelFunction func;
    filtersettings* fset;
    std::int32_t x;
    std::int32_t y;
    std::int32_t w;
    std::int32_t h;
    Semaphore* sync;
    Semaphore* upd;

private:
    void ThreadEntryPoint() noexcept;

    bool result_ = false;
    std::exception_ptr error_;
    // Last: every field above is set before the thread starts.
    std::thread thread;
};

}  // namespace FilterSpace
