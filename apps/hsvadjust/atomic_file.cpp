/*
 * Sends bytes to standard output, or into a target that changes only by a final rename.
 * WriteFileAtomically fills a TemporaryFile through WriteAll and then calls Commit; an error on
 * the way becomes a Failure once Discard has removed the partial file. The descriptor, path and
 * slot each have an empty value that tells Discard there is nothing left to undo.
 */
#include "atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "failure.h"
#include "interrupt.h"

namespace hsvadjust {

namespace {
std::string ErrnoText() { return std::strerror(errno); }
}  // namespace

void WriteAll(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (size > 0) {
        const ssize_t n = write(fd, p, size);
        // A signal that is no interrupt just restarts the write; once Interrupted() holds, EINTR
        // leaves through the throw below.
        if (n < 0 && errno == EINTR && !Interrupted()) continue;
        if (n <= 0) throw std::system_error(errno != 0 ? errno : EIO, std::generic_category());
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

TemporaryFile::TemporaryFile(const std::string& target) : target_(target) {
    const std::filesystem::path path(target);
    std::error_code error;
    if (std::filesystem::is_directory(path, error)) throw Failure(kFailed, target + ": cannot write: is a directory");
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // Beside the target because rename cannot cross file systems: out/a.png gives
    // out/.a.png.hsvadjust-XXXXXX, and mkstemp fills in the X's within path_ itself.
    path_ = (dir / ("." + path.filename().string() + ".hsvadjust-XXXXXX")).string();
    fd_ = mkstemp(path_.data());
    if (fd_ < 0) {
        path_.clear();
        throw Failure(kFailed, target + ": cannot write: " + ErrnoText());
    }
    slot_ = RegisterTemporaryFile(path_.c_str());
    struct stat existing {};
    mode_t mode;
    if (stat(target.c_str(), &existing) == 0) {
        mode = existing.st_mode & 07777;
    } else {
        // The umask can be read only by setting it, so it is put back at once. With 022 a new file
        // gets 0666 & ~022 = 0644 instead of mkstemp's 0600.
        const mode_t mask = umask(0);
        umask(mask);
        mode = 0666 & ~mask;
    }
    // Fail discards explicitly, as a constructor that throws runs no destructor.
    if (fchmod(fd_, mode) != 0) Fail(ErrnoText());
}

TemporaryFile::~TemporaryFile() { Discard(); }

void TemporaryFile::Fail(const std::string& why) {
    Discard();
    throw Failure(kFailed, target_ + ": cannot write: " + why);
}

void TemporaryFile::Commit() {
    const int fd = fd_;
    // Forgotten before the close, so that Discard does not close the same number again if close
    // fails.
    fd_ = -1;
    if (close(fd) != 0) Fail(ErrnoText());
    if (Interrupted()) {
        Discard();
        throw Failure(kInterrupted, "");
    }
    if (std::rename(path_.c_str(), target_.c_str()) != 0) Fail(ErrnoText());
    UnregisterTemporaryFile(slot_);
    // With slot and path both cleared, the destructor's Discard has nothing to remove.
    slot_ = -1;
    path_.clear();
}

void TemporaryFile::Discard() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
    if (slot_ >= 0) UnregisterTemporaryFile(slot_);
    slot_ = -1;
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    if (path == "-") {
        if (Interrupted()) throw Failure(kInterrupted, "");
        try {
            WriteAll(STDOUT_FILENO, bytes.data(), bytes.size());
        } catch (const std::system_error& e) {
            throw Failure(kFailed, std::string("standard output: cannot write: ") + std::strerror(e.code().value()));
        }
        return;
    }
    TemporaryFile file(path);
    try {
        WriteAll(file.fd(), bytes.data(), bytes.size());
    } catch (const std::system_error& e) {
        file.Fail(std::strerror(e.code().value()));
    }
    file.Commit();
}

}  // namespace hsvadjust
