/*
 * One loop serves both directions: the system call is passed in, and Data is deduced as char or
 * const char to match.
 */
#include "codec/common/file_at.h"

#include <unistd.h>

#include <cerrno>

namespace hsvadjust {

namespace {

template <typename Data, typename Move>
bool MoveAll(Move move, int fd, Data* data, std::size_t count, off_t offset) {
    for (std::size_t done = 0; done < count;) {
        // Buffer and file offset advance together: after 3 of 10 bytes, the next call asks for 7
        // at offset + 3.
        const ssize_t n = move(fd, data + done, count - done, offset + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A return of zero sets no errno, so one is supplied here.
            if (n == 0) errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

bool ReadAllAt(int fd, char* data, std::size_t count, off_t offset) { return MoveAll(pread, fd, data, count, offset); }
bool WriteAllAt(int fd, const char* data, std::size_t count, off_t offset) {
    return MoveAll(pwrite, fd, data, count, offset);
}

}  // namespace hsvadjust
