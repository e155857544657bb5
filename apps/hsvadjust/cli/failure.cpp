#include "cli/failure.h"

#include <cstdio>
#include <mutex>

namespace hsvadjust {

namespace {
std::mutex reportMutex;
}  // namespace

void Report(const std::string& line) {
    const std::string text = "hsvadjust: " + line + "\n";
    std::lock_guard lock(reportMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

}  // namespace hsvadjust
