/*
 * Joins prefix, text and newline first, then writes under one lock, so lines from concurrent
 * threads don't mix.
 */
#include "cli/failure.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>

namespace hsvadjust {

namespace {
std::mutex reportMutex;
std::atomic<int> reportDescriptor{-1};
}  // namespace

void SetReportDescriptor(int fd) { reportDescriptor.store(fd); }

void Report(const std::string& line) {
    const std::string text = "hsvadjust: " + line + "\n";
    std::lock_guard lock(reportMutex);
    // Read once: a SetReportDescriptor call, which takes no lock, cannot split this line between
    // two destinations.
    if (const int fd = reportDescriptor.load(); fd >= 0) {
        for (std::size_t done = 0; done < text.size();) {
            // A short write resumes at `done`; an error other than EINTR drops the rest.
            const ssize_t n = write(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace hsvadjust
