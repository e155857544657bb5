#include "batch/batch.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/processor_count.h"

namespace hsvadjust {

std::uint64_t AvailableMemoryBudget() {
    std::ifstream meminfo("/proc/meminfo");
    std::string key;
    std::uint64_t kib = 0;
    while (meminfo >> key >> kib) {
        if (key == "MemAvailable:") return kib * 1024 / 2;
        meminfo.ignore(256, '\n');
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    return pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) / 2
                                 : std::uint64_t{1} << 31;
}

int ConcurrentFiles(std::size_t jobs, bool singleThread) {
    if (singleThread) return 1;
    return static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(jobs, FilterSpace::ProcessorCount())));
}

}  // namespace hsvadjust
