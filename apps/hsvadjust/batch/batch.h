// How many files of a run are processed at once: as many as the processors and a memory
// budget allow, each streamed through its own pipeline in its own child process
// (batch/child_pool.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

// How many files run at once for `jobs` files on this machine (--single-thread: 1).
int ConcurrentFiles(std::size_t jobs, bool singleThread);

// Half the memory the system says is available now: what the files in flight may hold.
// A file larger than all of it runs alone.
std::uint64_t AvailableMemoryBudget();

}  // namespace hsvadjust
