#include "parallel/pallix_processor.h"

namespace FilterSpace {

PallixProcessor::PallixProcessor(Semaphore* synchronizer, Semaphore* updater, KernelFunction _func,
                                 filtersettings* _fset, std::int32_t _x, std::int32_t _y, std::int32_t _w,
                                 std::int32_t _h)
    : func(_func), fset(_fset), x(_x), y(_y), w(_w), h(_h), sync(synchronizer), upd(updater),
      thread(&PallixProcessor::ThreadEntryPoint, this) {}

PallixProcessor::~PallixProcessor() { Join(); }

void PallixProcessor::Join() {
    if (thread.joinable()) thread.join();
}

// The synchronizer is released whatever the kernel did, so the caller's wait for every
// worker always ends. Its maximum is the number of workers, so the release cannot fail.
void PallixProcessor::ThreadEntryPoint() noexcept {
    try {
        result_ = func(fset, x, y, w, h, upd);
    } catch (...) {
        error_ = std::current_exception();
    }
    sync->Release();
}

}  // namespace FilterSpace
