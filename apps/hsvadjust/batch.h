// Several inputs at once: files are processed concurrently, as many as the processors
// and a memory budget allow, each streamed through its own pipeline. One file's failure
// stops none of the others; an interrupt stops them all.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "process_file.h"

namespace hsvadjust {

// Returns 0 when every file was written, 1 when any failed (each failure reported on its
// own line); throws Failure(130) when interrupted. `written` counts the files written,
// which an interrupt leaves in place.
int ProcessBatch(const std::vector<Job>& jobs, const RunSettings& settings, const Parameters& parameters,
                 bool progressBar, std::atomic<std::size_t>& written);

// How many files run at once for `jobs` files on this machine (--single-thread: 1).
int ConcurrentFiles(std::size_t jobs, bool singleThread);

// Half the memory the system says is available now: what the files in flight may hold.
std::uint64_t AvailableMemoryBudget();

}  // namespace hsvadjust
