// Output files written whole or not at all: a temporary file beside the target, named for
// it, renamed into place only when complete. An interrupt removes it (interrupt.h).
#pragma once

#include <cstddef>
#include <string>

namespace hsvadjust {

// Writes all of `data` to `fd`; throws std::system_error.
void WriteAll(int fd, const void* data, std::size_t size);

// Created at once; removed by the destructor unless Commit renamed it into place. A
// replaced file keeps its permissions; a new one gets the usual ones. Throws Failure
// naming the target.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& target);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    int fd() const { return fd_; }
    // Removes the file and throws Failure "TARGET: cannot write: why".
    [[noreturn]] void Fail(const std::string& why);
    // Closes and renames it into place (throws Failure(130) when interrupted first).
    void Commit();
    void Discard();

private:
    std::string target_;
    std::string path_;
    int fd_ = -1;
    int slot_ = -1;
};

// Writes `bytes` to `path` through a temporary file and a rename ("-": standard output).
void WriteFileAtomically(const std::string& path, const std::string& bytes);

}  // namespace hsvadjust
