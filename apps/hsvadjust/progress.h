// The progress bar: one line on standard error, redrawn by a thread of the host from the
// progress counter that the filter advances, at most ten times a second. It draws only
// when enabled (standard error is a terminal and --quiet was not given) and clears its
// line when stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace hsvadjust {

class ProgressBar {
public:
    // `progress` is the host's counter; `total` the number of pixels of the run.
    ProgressBar(bool enabled, std::int32_t* progress, std::int64_t total);
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void Stop();

private:
    void Run();
    void Draw(double seconds) const;

    std::int32_t* progress_;
    std::int64_t total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace hsvadjust
