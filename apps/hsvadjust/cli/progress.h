// The progress bar: one line on standard error, redrawn by a thread of the host at most
// ten times a second from a count of pixels done (the filter's counter, or the host's
// count of finished strips). It draws only when enabled (standard error is a terminal
// and --quiet was not given) and clears its line when stopped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace hsvadjust {

class ProgressBar {
public:
    // `done` reads the pixels done so far, from any thread; `total` the number of pixels
    // of the run (or the best estimate so far).
    ProgressBar(bool enabled, std::function<std::int64_t()> done, std::function<std::int64_t()> total);
    ProgressBar(bool enabled, std::function<std::int64_t()> done, std::int64_t total)
        : ProgressBar(enabled, std::move(done), [total] { return total; }) {}
    ~ProgressBar();
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;
    void Stop();

private:
    void Run();
    void Draw(double seconds) const;

    std::function<std::int64_t()> done_;
    std::function<std::int64_t()> total_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace hsvadjust
