/*
 * Draws one status line on standard error from a background thread that polls two callbacks, so
 * the code doing the work reports nothing itself. The constructor starts the thread when the bar
 * is enabled, Run calls Draw at each timeout, and Stop raises a flag under the mutex, wakes the
 * thread, joins it and erases the line. The callbacks run while that mutex is held: they must stay
 * usable until Stop returns and must not call Stop.
 */
#include "cli/progress.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>

#include "cli/interrupt.h"

namespace hsvadjust {

namespace {
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr int kBarWidth = 30;

// A bar that cannot be drawn is no reason to stop the work.
void Put(const std::string& text) {
    try {
        WriteAll(STDERR_FILENO, text.data(), text.size());
    } catch (const std::system_error&) {
    }
}
}  // namespace

ProgressBar::ProgressBar(bool enabled, std::function<std::int64_t()> done, std::function<std::int64_t()> total)
    : done_(std::move(done)), total_(std::move(total)) {
    if (enabled) thread_ = std::thread([this] { Run(); });
}

ProgressBar::~ProgressBar() { Stop(); }

void ProgressBar::Stop() {
    // Covers a disabled bar and a second call, such as the destructor's after an explicit Stop:
    // neither writes anything.
    if (!thread_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Erased only after the join, since a redraw still under way would put the line back.
    Put("\r\033[K");
}

void ProgressBar::Run() {
    const auto start = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, kRedrawInterval, [this] { return stopping_; })) {
        Draw(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
}

void ProgressBar::Draw(double seconds) const {
    const std::int64_t total = total_();
    std::int64_t done = done_();
    // The clamps keep `filled` within 0 to kBarWidth; outside it a string length below would go
    // negative. With 3 of 4 million pixels done after 2 s, the fraction is 0.75, `filled` 22, the
    // rate 1.5 MP/s and the time left 0:01.
    if (done < 0) done = 0;
    if (done > total) done = total;
    const double fraction = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 0.0;
    const int filled = static_cast<int>(fraction * kBarWidth);
    const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0.0;

    std::string line = "\r[" + std::string(filled, '#') + std::string(kBarWidth - filled, ' ') + "]";
    char tail[96];
    if (rate > 0) {
        const long left = static_cast<long>(static_cast<double>(total - done) / rate + 0.5);
        std::snprintf(tail, sizeof tail, " %3d%%  %.1f MP/s  %ld:%02ld left", static_cast<int>(fraction * 100),
                      rate / 1e6, left / 60, left % 60);
    } else {
        std::snprintf(tail, sizeof tail, " %3d%%", static_cast<int>(fraction * 100));
    }
    line += tail;
    line += "\033[K";
    Put(line);
}

}  // namespace hsvadjust
