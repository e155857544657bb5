/*
 * Prefers the affinity mask to the machine's size: a process bound to 4 of 16 processors gets 4.
 */
#include "platform/processor_count.h"

#include <sched.h>

#include <thread>

namespace FilterSpace {

std::int32_t ProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    // Reached when the mask cannot be read; hardware_concurrency may return 0 for unknown.
    unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? static_cast<std::int32_t>(n) : 1;
}

}  // namespace FilterSpace
