/*
 * Works out how many files may run at once and how much memory they may hold, and keeps a private
 * scratch folder for the run. ScratchFolder points TMPDIR at the new folder while it lives, then
 * restores the variable and removes the folder.
 */
#include "batch/batch.h"

#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <algorithm>
#include <fstream>
#include <string>

#include "cli/interrupt.h"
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

ScratchFolder::ScratchFolder() {
    const char* tmpdir = std::getenv("TMPDIR");
    hadBefore_ = tmpdir != nullptr;
    // Copied, since the setenv below may invalidate the pointer getenv gave.
    if (hadBefore_) before_ = tmpdir;
    // An empty TMPDIR counts as unset here, but hadBefore_ keeps the two apart so that the
    // destructor restores exactly what was there.
    std::string base = tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp";
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    std::string name = base + "/hsvadjust-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs a writable buffer ending in NUL.
    std::vector<char> writable(name.begin(), name.end());
    writable.push_back('\0');
    // mkdtemp: a name no one could guess, mode 0700.
    if (mkdtemp(writable.data()) == nullptr) return;
    path_ = writable.data();
    SetScratchFolder(path_.c_str());
    setenv("TMPDIR", path_.c_str(), 1);
}

ScratchFolder::~ScratchFolder() {
    // Empty when the constructor made no folder, and so changed nothing to restore.
    if (path_.empty()) return;
    if (hadBefore_) setenv("TMPDIR", before_.c_str(), 1);
    else unsetenv("TMPDIR");
    SetScratchFolder(nullptr);
    RemoveScratchFolder(path_.c_str());
}

}  // namespace hsvadjust
