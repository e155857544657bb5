/*
 * Runs a list of jobs on several threads, the calling one included. Each worker takes the next
 * index from a shared counter, and ProcessFile calls back with the pixel count, at which point the
 * worker waits for its share of the memory budget. Atomic counters feed the progress bar, and two
 * flags gather failures and interrupts, which are turned into the result once all threads have
 * joined.
 */
#include "batch.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "failure.h"
#include "interrupt.h"
#include "platform/processor_count.h"
#include "progress.h"

namespace hsvadjust {

namespace {

// Bytes a file may hold while it runs, shared by the files in flight. A file larger than
// the whole budget waits until it can run alone.
class MemoryBudget {
public:
    explicit MemoryBudget(std::uint64_t bytes) : budget_(bytes) {}

    void Acquire(std::uint64_t bytes) {
        std::unique_lock lock(mutex_);
        // With a budget of 100 and 60 in use, a request for 50 waits and one for 40 goes ahead.
        // The test for zero lets in a request above the whole budget, which could otherwise never
        // be met.
        freed_.wait(lock, [&] { return used_ == 0 || used_ + bytes <= budget_; });
        used_ += bytes;
    }
    void Release(std::uint64_t bytes) {
        {
            std::lock_guard lock(mutex_);
            used_ -= bytes;
        }
        // Waiters ask for different amounts, so all are woken and each checks its own; waking one
        // might pick a request that still does not fit.
        freed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable freed_;
    std::uint64_t budget_;
    std::uint64_t used_ = 0;
};

}  // namespace

std::uint64_t AvailableMemoryBudget() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        // The value is in KiB: 8000000 gives 8000000 * 1024 / 2 = 4096000000 bytes. Without this
        // line the free pages serve instead, and failing those a fixed 2 GiB.
        if (key == "MemAvailable:") return kib * 1024 / 2;
        meminfo.ignore(256, '\n');
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / 2
                                 : std::uint64_t{1} << 31;
}

int ConcurrentFiles(std::size_t jobs, bool singleThread) {
    if (singleThread) return 1;
    // Three jobs on eight processors give 3; no jobs still give 1.
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(jobs, FilterSpace::ProcessorCount())));
}

int ProcessBatch(const std::vector<Job>& jobs, const RunSettings& settings, const Parameters& parameters,
                 bool progressBar, std::atomic<std::size_t>& written) {
    const int workers = ConcurrentFiles(jobs.size(), !settings.multiCore);
    MemoryBudget budget(AvailableMemoryBudget());
    std::atomic<std::size_t> next{0};
    std::atomic<std::int64_t> pixelsDone{0}, pixelsKnown{0};
    std::atomic<std::size_t> opened{0};
    std::atomic<bool> failed{false}, interrupted{false};

    auto work = [&] {
        for (;;) {
            // The atomic increment hands each index to one worker only. An interrupt is looked for
            // here, between files, before a new one begins.
            const std::size_t index = next.fetch_add(1);
            if (index >= jobs.size() || interrupted.load() || Interrupted()) return;
            const Job& job = jobs[index];
            std::uint64_t held = 0;
            try {
                Parameters used = parameters;
                ProcessFile(job, settings, used, false, pixelsDone, [&](std::int64_t pixels) {
                    pixelsKnown.fetch_add(pixels);
                    opened.fetch_add(1);
                    // The decoded image at 8 bits per channel with alpha: what a file
                    // that cannot stream holds, and a bound for one that can.
                    held = static_cast<std::uint64_t>(pixels) * 4;
                    budget.Acquire(held);
                });
                written.fetch_add(1);
            } catch (const Failure& failure) {
                if (failure.status() == kInterrupted) {
                    interrupted.store(true);
                } else {
                    Report(failure.what());
                    failed.store(true);
                }
            } catch (const std::bad_alloc&) {
                Report(DisplayName(job.input) + ": out of memory");
                failed.store(true);
            } catch (const std::exception& e) {
                Report(DisplayName(job.input) + ": " + e.what());
                failed.store(true);
            }
            // Still zero when the file failed before its size was known: nothing was acquired
            // then.
            if (held != 0) budget.Release(held);
        }
    };

    {
        // A batch's bar: the pixels of the files opened so far, and as many again for
        // each file not yet opened as the opened ones had on average.
        std::optional<ProgressBar> bar;
        std::vector<std::thread> threads;
        if (progressBar && jobs.size() > 1) {
            bar.emplace(true, [&] { return pixelsDone.load(); }, [&]() -> std::int64_t {
                const std::size_t n = opened.load();
                // No average exists yet, and the division below needs n above zero. With 2 of 5
                // files opened and 30 million pixels known, the estimate is 30 + 15 * 3 = 75
                // million.
                if (n == 0) return 0;
                return pixelsKnown.load() + pixelsKnown.load() / static_cast<std::int64_t>(n) *
                                                static_cast<std::int64_t>(jobs.size() - n);
            });
        }
        // Starts at 1 because the calling thread is a worker too.
        for (int i = 1; i < workers; ++i) threads.emplace_back(work);
        work();
        for (auto& t : threads) t.join();
    }
    // Checked only after the joins, and ahead of the failures: an interrupted batch throws even if
    // some files failed.
    if (interrupted.load() || Interrupted()) throw Failure(kInterrupted, "");
    return failed.load() ? kFailed : kDone;
}

}  // namespace hsvadjust
