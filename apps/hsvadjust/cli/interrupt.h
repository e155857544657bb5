// Signals. One handler takes every signal whose default ends the process (HUP, INT,
// QUIT, TERM, PIPE, USR1, USR2, ALRM, XCPU, XFSZ, POLL, PWR), except one ignored when
// hsvadjust started (nohup, a background job). The first raises the host's interrupt
// flag: the strips still being made fail, a whole-image run stops after its current rows
// (the kill flag its tree carries), nothing more is written, and hsvadjust exits 128 + the
// signal's number (130 for Ctrl-C). A second one, or the first while the run waits with
// nothing of its own half-written (WaitScope), ends the process at once: every registered
// temporary file is removed, then _exit. The handler touches only lock-free atomics and
// calls unlink, write, nanosleep and _exit.
//
// SIGPIPE from a write of hsvadjust's own into a closed pipe (standard output, a FIFO
// whose reader left) stops nothing by itself: that write fails and its file says so, as a
// failure; the exit status is then 141, as a shell expects of a writer whose reader left.
// Where SIGPIPE was ignored at start, that failure alone: exit 1.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

// Before anything is written: the first thing main does.
void InstallInterruptHandler();
bool Interrupted();
// The signal that decides the exit status (128 + it): the first one that stopped the run,
// else SIGPIPE from our own write; 0 when none came.
int ExitSignal();
// Writes all of `data` to `fd`, again after an interruption unless a signal stopped the
// run; throws std::system_error.
void WriteAll(int fd, const void* data, std::size_t size);

// The host's kill flag, whose address goes into the tree of a whole-image run.
std::int32_t* KillFlag();

// A temporary file the handler must remove. Register names it before it exists;
// Created (or Abandoned, when the open failed) follows the open at once, on the same
// thread. Register returns a slot number, or -1 when every slot is taken (then the file is
// only removed on the ordinary paths), and throws Failure(kInterrupted) once the process
// is ending. Signals are held off this thread between Register and Created or Abandoned.
int RegisterTemporaryFile(const char* path);
void TemporaryFileCreated(int slot);
void TemporaryFileAbandoned(int slot);
void UnregisterTemporaryFile(int slot);
// The table of temporary files is shared with the child processes forked after
// InstallInterruptHandler: a child marks its entries with its number (1 and up), and
// hsvadjust removes those of a child that ended without removing them itself.
void SetTemporaryFileOwner(int owner);
void RemoveTemporaryFilesOf(int owner);
// Told of each temporary file once it exists (a test's crash while writing).
void SetTemporaryFileObserver(void (*observer)(const char* path));
// A folder of hsvadjust's own whose files the handler removes, with the folder, once the
// children are killed (hsvadjust's alone, not a child's); nullptr: none.
void SetScratchFolder(const char* path);
// Removes the folder's files and the folder, allocating nothing.
void RemoveScratchFolder(const char* path);
// Processes the handler kills (SIGKILL) before it removes the files and exits: the
// children whose temporary files are registered here.
void RegisterChildProcess(int pid);
void ChildProcessEnded(int pid);

// While one lives, the caller waits (a dialog, a read of standard input, a FIFO with no
// reader yet) with nothing of its own half-written: a signal ends the process at once,
// saying `line` (a literal: "hsvadjust: ...\n"). Throws Failure(kInterrupted) when a
// signal came first.
class WaitScope {
public:
    explicit WaitScope(const char* line);
    ~WaitScope();
    WaitScope(const WaitScope&) = delete;
    WaitScope& operator=(const WaitScope&) = delete;
};

}  // namespace hsvadjust
