// Why hsvadjust stops: one line for standard error and the exit status it leads to, and
// the one way a line reaches standard error.
#pragma once

#include <stdexcept>
#include <string>

namespace hsvadjust {

enum ExitStatus : int {
    kDone = 0,
    kFailed = 1,
    kUsage = 2,
    kCancelled = 3,
    kInterrupted = 130,
};

class Failure : public std::runtime_error {
public:
    Failure(int status, const std::string& line) : std::runtime_error(line), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// Reports one line on standard error ("hsvadjust: " + line), whole, from any thread.
void Report(const std::string& line);
// Where Report writes instead of stdio's stderr: a child process's own standard error,
// whose descriptor 2 holds the libraries' words back (batch/child_pool.h). -1: stderr.
void SetReportDescriptor(int fd);

}  // namespace hsvadjust
