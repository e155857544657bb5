// Output files written as coreutils write them. A regular file, or a name where nothing
// is yet, is written whole or not at all: a temporary file beside it (beside a symlink's
// target, so that the link is kept), named for it, taking the old file's mode and, where
// permitted, owner and group, renamed into place only when complete; an existing file the
// user may not write is refused first. Anything else (a FIFO, a device, a terminal, a
// pipe or socket, /proc/self/fd/N naming one) cannot be replaced and is written into.
// A file with other hard links is replaced by a new one: the other names keep the old
// file. A signal removes the temporary file (cli/interrupt.h).
#pragma once

#include <cstddef>
#include <string>

namespace hsvadjust {

// Open from the constructor; Discard (or the destructor) leaves the target as it was,
// except a special file, which has what was written. Throws Failure
// "TARGET: cannot write: why". "-" is standard output.
class OutputFile {
public:
    // With `noClobber`, an existing target is left alone: one line says so and skipped()
    // is true.
    OutputFile(const std::string& target, bool noClobber = false);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    bool skipped() const { return skipped_; }
    int fd() const { return fd_; }
    // Written into the target itself (standard output, a FIFO, a device): it cannot be
    // sought in, and a failure cannot take back what was written.
    bool direct() const { return direct_; }
    // The temporary file, which metadata is added to before it takes its name.
    const std::string& temporaryPath() const { return path_; }
    // Removes the temporary file and throws Failure "TARGET: cannot write: why".
    [[noreturn]] void Fail(const std::string& why);
    // A write into it failed with `error`: the handler SetWriteFailureHandler set, if any,
    // ends the file at once with its line ("TARGET: cannot write: ..."); else the caller
    // gives up with that reason.
    void WriteFailed(int error) const;
    // Closes it and renames it into place (throws Failure(kInterrupted) when a signal
    // came first). With `noClobber`, a file that appeared at the name meanwhile is kept,
    // and skipped() becomes true.
    void Commit();
    void Discard();

private:
    void OpenSpecial(const std::string& path, bool fifo);
    void CreateTemporary(const std::string& dir, const std::string& name, bool replacing);

    std::string target_;    // as given, for messages
    std::string final_;     // what the temporary file is renamed to
    std::string path_;      // the temporary file, while it exists
    int fd_ = -1;
    int slot_ = -1;
    bool direct_ = false;   // written into the target itself
    bool noClobber_ = false;
    bool skipped_ = false;
};

// In a child process (batch/child_pool.h): Commit hands the finished temporary file over,
// still registered, instead of renaming it; `handOver` gets its path, the name it takes
// and noClobber, and returns false when it cannot pass them on (then Commit renames).
// hsvadjust renames it with RenameIntoPlace once the child has ended well.
void SetCommitHandOver(bool (*handOver)(const std::string& temporary, const std::string& final, bool noClobber));
// In a child process: a write that fails ends its file there and then, whatever the
// writer would do next (a saver may retry a failed write without end). `handler` says the
// line and does not return.
void SetWriteFailureHandler(void (*handler)(const std::string& line));

// The rename of Commit. With `noClobber`, a file that appeared at `final` meanwhile is
// kept: one line says so, `temporary` is removed and the result is false. Throws Failure
// "TARGET: cannot write: why", leaving `temporary` in place.
bool RenameIntoPlace(const std::string& temporary, const std::string& final, bool noClobber,
                     const std::string& target);

// Throws the Failure that writing `target` would meet for want of permission (the
// file's own, the folder's for its temporary file), before anything is made; with
// `noClobber`, an existing target passes (it will be left alone).
void CheckOutput(const std::string& target, bool noClobber);

// Writes `bytes` to `path` through an OutputFile.
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace hsvadjust
