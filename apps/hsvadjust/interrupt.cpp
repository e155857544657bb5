/*
 * Holds the interrupt state that the signal handler shares with ordinary code: a signal count, a
 * kill flag and a table of temporary paths. Registering takes a free slot through claimed to
 * published, and unregistering frees it. The handler's first call raises the flag; a later one
 * unlinks published paths and exits.
 */
#include "interrupt.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>

namespace hsvadjust {

namespace {

constexpr int kSlots = 64;

std::atomic<int> interrupts{0};
alignas(4) std::int32_t killFlag = 0;

// A slot is claimed (1), filled, then published (2); the handler reads published ones.
struct PendingFile {
    std::atomic<int> state{0};
    char path[PATH_MAX];
};
PendingFile pending[kSlots];

// A lock inside a signal handler could deadlock with the code it interrupted.
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void OnInterrupt(int) {
    // fetch_add returns the earlier count, so 0 marks the first signal.
    if (interrupts.fetch_add(1) == 0) {
        std::atomic_ref<std::int32_t>(killFlag).store(1);
        return;
    }
    for (auto& file : pending)
        if (file.state.load() == 2) unlink(file.path);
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

int RegisterTemporaryFile(const char* path) {
    if (path == nullptr || std::strlen(path) >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = 0;
        // The exchange lets one thread alone win a free slot.
        if (!pending[i].state.compare_exchange_strong(expected, 1)) continue;
        std::strcpy(pending[i].path, path);
        pending[i].state.store(2);
        return i;
    }
    return -1;
}

void UnregisterTemporaryFile(int slot) {
    if (slot >= 0 && slot < kSlots) pending[slot].state.store(0);
}

}  // namespace hsvadjust
