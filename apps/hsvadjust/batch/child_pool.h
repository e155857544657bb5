// Each file of a run is decoded, filtered and written in a child process of its own, so
// that a decoder that crashes, exhausts its memory limit or hangs costs that file alone.
//
// The children are forked by a spawner: a process forked from hsvadjust while it still has
// one thread (libvips initialised, the plug-in loaded, no pipeline yet run, no dialog, no
// progress bar). A fork of that single-threaded process inherits no lock held by another
// thread, and costs a fraction of an exec (which would load libvips' modules again for
// each file). The parent keeps the progress bar, the signals, the line of a child that
// died, and the commit: a child hands its finished temporary file over and the parent
// renames it once the child has ended well. The table of temporary files is shared with
// the children (cli/interrupt.h), so that the parent, or its signal handler, removes what a
// child left however it ended.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pipeline/process_file.h"

namespace hsvadjust {

struct ChildLimits {
    std::uint64_t memoryBytes = 0;  // what a child may allocate beyond its start; 0: no limit
    int stallSeconds = 60;          // without progress before a child is stopped; 0: never
    // The default limit: lowered, once a file's header is read, to what it declares
    // (DeclaredMemoryBound).
    bool boundByDeclared = false;
};

// The default of --memory-limit before a file is opened, in MiB: the machine's memory
// shared among the files run at once, at least 1 GiB, at most all of it.
std::uint64_t DefaultMemoryLimitMiB(int concurrentFiles);

// What a file may take by default once its header says what it holds: its decoded
// pictures 32 times over (a whole-picture encoder's own copies; JPEG XL's take the most)
// and 512 MiB for the libraries and the threads' buffers.
std::uint64_t DeclaredMemoryBound(std::uint64_t pixels, int bytesPerPixel);

class ChildPool {
public:
    // Forks the spawner: the caller has one thread. `jobs` and `settings` are the children's.
    ChildPool(const std::vector<Job>& jobs, const RunSettings& settings, const ChildLimits& limits);
    ~ChildPool();
    ChildPool(const ChildPool&) = delete;
    ChildPool& operator=(const ChildPool&) = delete;

    // Processes jobs[first...] in children, at most `concurrent` at once. Returns 0 when
    // every file was written, 1 when any failed (each said in one line); throws
    // Failure(130) when interrupted. `written` counts the files written.
    int Run(std::size_t first, const Parameters& parameters, bool progressBar, int concurrent,
            std::atomic<std::size_t>& written);

private:
    const std::vector<Job>& jobs_;
    const RunSettings& settings_;
    ChildLimits limits_;
    int requests_ = -1;  // to the spawner
    int reports_ = -1;   // from the spawner and every child
    int spawner_ = -1;
};

}  // namespace hsvadjust
