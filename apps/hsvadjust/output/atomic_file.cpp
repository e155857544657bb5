#include "output/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "cli/failure.h"
#include "cli/interrupt.h"

namespace hsvadjust {

namespace {

std::string ErrnoText(int error) { return std::strerror(error); }

std::atomic<bool (*)(const std::string&, const std::string&, bool)> commitHandOver{nullptr};
std::atomic<void (*)(const std::string&)> writeFailureHandler{nullptr};

// Six letters or digits, as mkstemp makes them.
std::string RandomSuffix() {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::uint8_t random[6] = {};
    if (getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
        // Only the uniqueness matters here; O_EXCL guards it.
        static std::uint64_t counter = 0;
        const std::uint64_t value = static_cast<std::uint64_t>(getpid()) * 1000003u + ++counter;
        std::memcpy(random, &value, sizeof random);
    }
    std::string suffix;
    for (const std::uint8_t byte : random) suffix += kAlphabet[byte % (sizeof kAlphabet - 1)];
    return suffix;
}

std::string Dirname(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string Basename(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

OutputFile::OutputFile(const std::string& target, bool noClobber) : target_(target), noClobber_(noClobber) {
    if (target == "-") {
        target_ = "standard output";
        fd_ = STDOUT_FILENO;
        direct_ = true;
        return;
    }
    if (target.empty()) Fail(ErrnoText(ENOENT));
    struct stat link {};
    if (lstat(target.c_str(), &link) != 0) {
        if (errno != ENOENT) Fail(ErrnoText(errno));
        final_ = target;
        CreateTemporary(Dirname(target), Basename(target), false);
        return;
    }
    struct stat info = link;
    const bool leads = !S_ISLNK(link.st_mode) || stat(target.c_str(), &info) == 0;
    const int error = leads ? 0 : errno;
    if (leads && S_ISDIR(info.st_mode)) Fail("is a directory");
    if (noClobber) {
        Report(target + ": not replaced (--no-clobber)");
        skipped_ = true;
        return;
    }
    // As cp: a name that leads nowhere is no place to create a file.
    if (error == ENOENT) Fail("not writing through dangling symlink");
    if (error != 0) Fail(ErrnoText(error));
    if (!S_ISREG(info.st_mode)) {
        OpenSpecial(target, S_ISFIFO(info.st_mode));
        return;
    }
    // Root may, as with cp; anyone else needs write permission on the file itself.
    if (access(target.c_str(), W_OK) != 0) Fail(ErrnoText(errno));
    if (S_ISLNK(link.st_mode)) {
        char resolved[PATH_MAX];
        if (realpath(target.c_str(), resolved) == nullptr) Fail(ErrnoText(errno));
        final_ = resolved;
    } else {
        final_ = target;
    }
    CreateTemporary(Dirname(final_), Basename(final_), true);

    // Owner and group first: a change of owner clears the set-id bits that the mode
    // then restores, and only where the owner was kept.
    if (fchown(fd_, info.st_uid, info.st_gid) != 0) {
        const int ignored = fchown(fd_, static_cast<uid_t>(-1), info.st_gid);
        (void)ignored;
    }
    struct stat made {};
    mode_t mode = info.st_mode & 07777;
    if (fstat(fd_, &made) != 0 || made.st_uid != info.st_uid || made.st_gid != info.st_gid)
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    if (fchmod(fd_, mode) != 0) Fail(ErrnoText(errno));
}

void OutputFile::OpenSpecial(const std::string& path, bool fifo) {
    direct_ = true;
    if (fifo) {
        // Opening blocks until there is a reader.
        WaitScope wait("hsvadjust: interrupted while waiting for a reader of the output\n");
        do fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        while (fd_ < 0 && errno == EINTR);
    } else {
        fd_ = open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    }
    if (fd_ < 0) Fail(ErrnoText(errno));
}

void OutputFile::CreateTemporary(const std::string& dir, const std::string& name, bool replacing) {
    const std::string stem = (dir == "/" ? dir : dir + "/") + "." + name + ".hsvadjust-";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string path = stem + RandomSuffix();
        // Registered before it exists, so that a signal can never leave it behind. A new
        // file gets the usual mode (umask applied); a replacement, its own mode next.
        const int slot = RegisterTemporaryFile(path.c_str());
        // Read and write, as mkstemp opens: libtiff reads back what it wrote to link pages.
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, replacing ? 0600 : 0666);
        const int error = errno;
        if (fd >= 0) {
            TemporaryFileCreated(slot);
            fd_ = fd;
            slot_ = slot;
            path_ = path;
            return;
        }
        TemporaryFileAbandoned(slot);
        if (error != EEXIST) Fail(ErrnoText(error));
    }
    Fail(ErrnoText(EEXIST));
}

OutputFile::~OutputFile() { Discard(); }

void OutputFile::Fail(const std::string& why) {
    Discard();
    throw Failure(kFailed, target_ + ": cannot write: " + why);
}

void OutputFile::WriteFailed(int error) const {
    if (const auto handler = writeFailureHandler.load(); handler != nullptr)
        handler(target_ + ": cannot write: " + ErrnoText(error));
}

void SetWriteFailureHandler(void (*handler)(const std::string&)) { writeFailureHandler.store(handler); }

void OutputFile::Commit() {
    if (skipped_) return;
    const int fd = fd_;
    fd_ = -1;
    if (direct_) {
        if (fd != STDOUT_FILENO && close(fd) != 0) Fail(ErrnoText(errno));
        return;
    }
    if (close(fd) != 0) Fail(ErrnoText(errno));
    if (Interrupted()) {
        Discard();
        throw Failure(kInterrupted, "");
    }
    if (const auto handOver = commitHandOver.load(); handOver != nullptr && handOver(path_, final_, noClobber_)) {
        // Registered still: removed unless the one it went to renames it.
        slot_ = -1;
        path_.clear();
        return;
    }
    try {
        if (!RenameIntoPlace(path_, final_, noClobber_, target_)) skipped_ = true;
    } catch (const Failure&) {
        Discard();
        throw;
    }
    UnregisterTemporaryFile(slot_);
    slot_ = -1;
    path_.clear();
}

void SetCommitHandOver(bool (*handOver)(const std::string&, const std::string&, bool)) {
    commitHandOver.store(handOver);
}

bool RenameIntoPlace(const std::string& temporary, const std::string& final, bool noClobber,
                     const std::string& target) {
    int error = 0;
    if (noClobber) {
        // Atomic: a file that appeared at the name since it was first looked at stays.
        error = renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, final.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
        if (error == EINVAL || error == ENOSYS) {
            // A file system without the flag: a new link fails as well when the name is taken.
            error = link(temporary.c_str(), final.c_str()) == 0 ? 0 : errno;
            if (error == 0) unlink(temporary.c_str());
        }
        if (error == EEXIST) {
            unlink(temporary.c_str());
            Report(target + ": not replaced (--no-clobber)");
            return false;
        }
    } else if (std::rename(temporary.c_str(), final.c_str()) != 0) {
        error = errno;
    }
    if (error != 0) throw Failure(kFailed, target + ": cannot write: " + ErrnoText(error));
    return true;
}

void OutputFile::Discard() {
    if (fd_ >= 0 && fd_ != STDOUT_FILENO) close(fd_);
    fd_ = -1;
    if (!path_.empty()) unlink(path_.c_str());
    path_.clear();
    if (slot_ >= 0) UnregisterTemporaryFile(slot_);
    slot_ = -1;
}

void CheckOutput(const std::string& target, bool noClobber) {
    if (target == "-") return;
    struct stat link {};
    // Left alone, whatever its permissions.
    if (noClobber && lstat(target.c_str(), &link) == 0) return;
    std::string dir = Dirname(target);
    struct stat info {};
    if (stat(target.c_str(), &info) == 0) {
        if (S_ISDIR(info.st_mode)) throw Failure(kFailed, target + ": cannot write: is a directory");
        if (!S_ISREG(info.st_mode)) return;
        if (access(target.c_str(), W_OK) != 0) throw Failure(kFailed, target + ": cannot write: " + ErrnoText(errno));
        char resolved[PATH_MAX];
        if (realpath(target.c_str(), resolved) != nullptr) dir = Dirname(resolved);
    }
    if (access(dir.c_str(), W_OK | X_OK) != 0) throw Failure(kFailed, target + ": cannot write: " + ErrnoText(errno));
}

void WriteFileAtomically(const std::string& path, const std::string& bytes) {
    if (path == "-" && Interrupted()) throw Failure(kInterrupted, "");
    OutputFile file(path);
    try {
        WriteAll(file.fd(), bytes.data(), bytes.size());
    } catch (const std::system_error& e) {
        file.Fail(ErrnoText(e.code().value()));
    }
    file.Commit();
}

}  // namespace hsvadjust
