// How many files of a run are processed at once: as many as the processors and a memory
// budget allow, each streamed through its own pipeline in its own child process
// (batch/child_pool.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace hsvadjust {

// How many files run at once for `jobs` files on this machine (--single-thread: 1).
int ConcurrentFiles(std::size_t jobs, bool singleThread);

// Half the memory the system says is available now: what the files in flight may hold.
// A file larger than all of it runs alone.
std::uint64_t AvailableMemoryBudget();

// The run's own folder for the libraries' scratch files (libvips writes a large image it
// must hold whole to TMPDIR): made with mkdtemp under TMPDIR (else /tmp), given to every
// child as its TMPDIR, and removed with what is in it when the run ends, or by the signal
// handler (cli/interrupt.h). Made while the process has one thread: it sets TMPDIR. Where
// no folder can be made, TMPDIR is left as it was.
class ScratchFolder {
public:
    ScratchFolder();
    ~ScratchFolder();
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

private:
    std::string path_;
    std::string before_;  // TMPDIR as it was
    bool hadBefore_ = false;
};

}  // namespace hsvadjust
