#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace hsvadjust {

namespace {

std::atomic<int> interrupts{0};
alignas(4) std::int32_t killFlag = 0;
char pendingPath[PATH_MAX];
std::atomic<bool> pendingSet{false};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<bool>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    if (interrupts.fetch_add(1) == 0) {
        std::atomic_ref<std::int32_t>(killFlag).store(1);
        return;
    }
    if (pendingSet.load()) unlink(pendingPath);
    _exit(130);
}

}  // namespace

void InstallInterruptHandler() {
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // A closed pipe on standard output is an error to report, not a silent death.
    signal(SIGPIPE, SIG_IGN);
}

bool Interrupted() { return interrupts.load() != 0; }

std::int32_t* KillFlag() { return &killFlag; }

void SetPendingTemporaryFile(const char* path) {
    pendingSet.store(false);
    if (path == nullptr || std::strlen(path) >= sizeof pendingPath) return;
    std::strcpy(pendingPath, path);
    pendingSet.store(true);
}

}  // namespace hsvadjust
