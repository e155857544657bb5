#include "cli/interrupt.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "cli/failure.h"

namespace hsvadjust {

namespace {

// Shared by hsvadjust and its children: room for each child's output and a few more.
constexpr int kSlots = 256;
constexpr int kSignals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1,
                            SIGUSR2, SIGALRM, SIGXCPU, SIGXFSZ, SIGPOLL, SIGPWR};

std::atomic<int> firstSignal{0};
std::atomic<int> ownPipe{0};
// Set by a handler that is ending the process: no temporary file may be created after it.
std::atomic<int> ending{0};
std::atomic<int> waits{0};
std::atomic<const char*> waitLine{nullptr};
alignas(4) std::int32_t killFlag = 0;
sigset_t handled;

// A slot is claimed, its name filled in, then it is creating (the open under way) and
// created; the handler removes the files of the last two.
enum SlotState : int { kFree, kClaimed, kCreating, kCreated };
struct PendingFile {
    std::atomic<int> state{kFree};
    std::atomic<int> owner{0};  // 0: hsvadjust itself; else the child's number
    char path[PATH_MAX];
};
// In memory shared with the child processes once the handler is installed: a child's
// file is in the table before it exists, so that hsvadjust's own handler removes it
// even when the child is killed first.
PendingFile localTable[kSlots];
PendingFile* pending = localTable;
int tableOwner = 0;
std::atomic<int> children[64];
std::atomic<void (*)(const char*)> temporaryObserver{nullptr};
std::atomic<const char*> scratchFolder{nullptr};
// The signal mask of this thread before Register held the signals off.
thread_local sigset_t maskBeforeRegister;

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<const char*>::is_always_lock_free);

[[noreturn]] void RemoveFilesAndExit(int signal, const char* line) {
    ending.store(1);
    // A child stopped first cannot rename its file into place after it is removed.
    for (auto& child : children)
        if (const int pid = child.load(); pid > 0) kill(pid, SIGKILL);
    for (int slot = 0; slot < kSlots; ++slot) {
        PendingFile& file = pending[slot];
        // A child removes only its own; hsvadjust, every one.
        if (tableOwner != 0 && file.owner.load() != tableOwner) continue;
        int state = file.state.load();
        // The thread creating it holds the signals off for the length of an open: wait
        // that out, so that the file is not left behind.
        for (int i = 0; state == kCreating && i < 2000; ++i) {
            const timespec millisecond{0, 1000000};
            nanosleep(&millisecond, nullptr);
            state = file.state.load();
        }
        if (state == kCreating || state == kCreated) unlink(file.path);
    }
    if (const char* folder = scratchFolder.load(); folder != nullptr && tableOwner == 0) {
        // A child killed a moment ago may still have made a file after the first pass.
        RemoveScratchFolder(folder);
        const timespec pause{0, 20000000};
        nanosleep(&pause, nullptr);
        RemoveScratchFolder(folder);
    }
    if (line != nullptr) {
        const ssize_t ignored = write(STDERR_FILENO, line, std::strlen(line));
        (void)ignored;
    }
    _exit(128 + signal);
}

extern "C" void OnSignal(int signal, siginfo_t* info, void*) {
    // Our own write into a closed pipe: that write fails and says so, and the pipe's
    // signal decides the exit status only; the other outputs are not its concern.
    if (signal == SIGPIPE && info != nullptr && info->si_code == SI_USER && info->si_pid == getpid()) {
        ownPipe.store(1);
        return;
    }
    int none = 0;
    if (firstSignal.compare_exchange_strong(none, signal)) {
        std::atomic_ref<std::int32_t>(killFlag).store(1);
        if (waits.load() == 0) return;
        RemoveFilesAndExit(signal, waitLine.load());
    }
    RemoveFilesAndExit(signal, nullptr);
}

void HoldSignalsOff() { pthread_sigmask(SIG_BLOCK, &handled, &maskBeforeRegister); }
void LetSignalsIn() { pthread_sigmask(SIG_SETMASK, &maskBeforeRegister, nullptr); }

}  // namespace

void InstallInterruptHandler() {
    if (pending == localTable) {
        void* shared = mmap(nullptr, sizeof localTable, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        if (shared != MAP_FAILED) pending = new (shared) PendingFile[kSlots];
    }
    sigemptyset(&handled);
    for (int number : kSignals) sigaddset(&handled, number);
    struct sigaction action {};
    action.sa_sigaction = OnSignal;
    action.sa_mask = handled;
    action.sa_flags = SA_RESTART | SA_SIGINFO;
    for (int number : kSignals) {
        struct sigaction old {};
        // What the caller chose to ignore stays ignored (nohup, a shell's background job).
        if (sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
            sigdelset(&handled, number);
            continue;
        }
        sigaction(number, &action, nullptr);
    }
}

bool Interrupted() { return firstSignal.load() != 0; }

int ExitSignal() {
    if (const int first = firstSignal.load(); first != 0) return first;
    return ownPipe.load() != 0 ? SIGPIPE : 0;
}

std::int32_t* KillFlag() { return &killFlag; }

int RegisterTemporaryFile(const char* path) {
    if (path == nullptr || std::strlen(path) >= PATH_MAX) return -1;
    for (int i = 0; i < kSlots; ++i) {
        int expected = kFree;
        if (!pending[i].state.compare_exchange_strong(expected, kClaimed)) continue;
        pending[i].owner.store(tableOwner);
        std::strcpy(pending[i].path, path);
        HoldSignalsOff();
        pending[i].state.store(kCreating);
        if (ending.load() != 0) {
            pending[i].state.store(kFree);
            LetSignalsIn();
            throw Failure(kInterrupted, "");
        }
        return i;
    }
    return -1;
}

void TemporaryFileCreated(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    pending[slot].state.store(kCreated);
    LetSignalsIn();
    if (const auto observer = temporaryObserver.load()) observer(pending[slot].path);
}

void TemporaryFileAbandoned(int slot) {
    if (slot < 0 || slot >= kSlots) return;
    pending[slot].state.store(kFree);
    LetSignalsIn();
}

void UnregisterTemporaryFile(int slot) {
    if (slot >= 0 && slot < kSlots) pending[slot].state.store(kFree);
}

void SetTemporaryFileObserver(void (*observer)(const char* path)) { temporaryObserver.store(observer); }

void SetTemporaryFileOwner(int owner) { tableOwner = owner; }

void RemoveTemporaryFilesOf(int owner) {
    for (int i = 0; i < kSlots; ++i) {
        PendingFile& file = pending[i];
        // Only a slot past its claim: its owner and path were stored before its state,
        // whereas a claimed one may be another child's whose owner is not yet written.
        int state = file.state.load();
        if ((state != kCreating && state != kCreated) || file.owner.load() != owner) continue;
        unlink(file.path);
        file.state.compare_exchange_strong(state, kFree);
    }
}

void SetScratchFolder(const char* path) { scratchFolder.store(path); }

void RemoveScratchFolder(const char* path) {
    const int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        // getdents64 rather than readdir, which allocates.
        alignas(8) char entries[4096];
        for (long n; (n = syscall(SYS_getdents64, dir, entries, sizeof entries)) > 0;) {
            for (long at = 0; at < n;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                const char* name = entry->d_name;
                if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) unlinkat(dir, name, 0);
            }
        }
        close(dir);
    }
    rmdir(path);
}

void RegisterChildProcess(int pid) {
    for (auto& child : children) {
        int none = 0;
        if (child.compare_exchange_strong(none, pid)) return;
    }
}

void ChildProcessEnded(int pid) {
    for (auto& child : children) {
        int expected = pid;
        if (child.compare_exchange_strong(expected, 0)) return;
    }
}

WaitScope::WaitScope(const char* line) {
    waitLine.store(line);
    waits.fetch_add(1);
    if (Interrupted()) {
        waits.fetch_sub(1);
        throw Failure(kInterrupted, "");
    }
}

WaitScope::~WaitScope() { waits.fetch_sub(1); }

void WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        if (n < 0 && errno == EINTR && !Interrupted()) continue;
        if (n <= 0) throw std::system_error(n < 0 && errno != 0 ? errno : EIO, std::generic_category());
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

}  // namespace hsvadjust
