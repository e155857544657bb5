// hsvadjust beside cp and convert: what is at the output's name (a symlink, a FIFO, a
// device, a file of another mode, owner or user, hard links), --no-clobber, signals at
// several moments of a run, a full disk. Everything lives in the test's own folder.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <QImage>

#include "run_hsvadjust.h"

#if defined(__SANITIZE_THREAD__)
// ThreadSanitizer's runtime finds this function by its name and reads the suppressions from it, so
// neither the name nor the default visibility can change.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
    return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\nrace:libQt6Core.so.6\nrace:libQt6Gui.so.6\n";
}
#endif

namespace {

namespace fs = std::filesystem;
using namespace hsvadjust_testing;
using Clock = std::chrono::steady_clock;

// Used as user and group id alike. The setpriv arguments further down spell the same number out,
// so the two must change together.
constexpr uid_t kNobody = 65534;

// A child run more ways than RunHsvadjust allows: under another program (setpriv), with
// standard input held open, standard output closed, SIGPIPE at its default.
struct Launch {
    std::vector<std::string> prefix;  // run as prefix... hsvadjust args...
    std::vector<std::string> args;
    Environment env;
    bool holdStdin = false;
    bool closedStdout = false;
    std::string program = HSVADJUST_PATH;
};

class Child {
public:
    explicit Child(const Launch& launch) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
        std::vector<std::string> words = launch.prefix;
        words.push_back(launch.program);
        words.insert(words.end(), launch.args.begin(), launch.args.end());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            // As a shell leaves a foreground job, whatever the test runner had.
            for (int number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGUSR1}) signal(number, SIG_DFL);
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            std::vector<char*> argv;
            for (auto& w : words) argv.push_back(w.data());
            argv.push_back(nullptr);
            unsetenv("HSVFILTER_PLUGIN");
            // Set by the test\'s own libvips: an ASan hsvadjust that inherits it fails LeakSanitizer at exit.
            unsetenv("VIPSHOME");
            for (const auto& [name, value] : launch.env) setenv(name.c_str(), value.c_str(), 1);
            execvp(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
        if (!launch.holdStdin) close(in_), in_ = -1;
        if (launch.closedStdout) close(out_), out_ = -1;
    }

    pid_t pid() const { return pid_; }

    // Reads both streams to their end before reaping: a child with more output than a pipe holds
    // would otherwise block while the test waited for its exit.
    Result Wait() {
        Result r;
        // With closedStdout, out_ is -1 from the start, so standard error alone decides when the
        // loop ends, and r.out stays empty.
        while (out_ >= 0 || err_ >= 0) {
            pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            poll(fds, 2, -1);
            char chunk[65536];
            for (int i = 0; i < 2; ++i) {
                int& fd = i == 0 ? out_ : err_;
                if (fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
                const ssize_t n = read(fd, chunk, sizeof chunk);
                // Zero is end of file, reached when the last holder of the write end has closed
                // it.
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                } else {
                    (i == 0 ? r.out : r.err).append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        if (in_ >= 0) close(in_), in_ = -1;
        int status = 0;
        waitpid(pid_, &status, 0);
        // Death by a signal and an exit with 128 + N come out the same: killed by SIGTERM (15) or
        // exiting with 143, the status is 143.
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return r;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

// Eight bytes and a terminating NUL, which is why the comparison below passes a length of 8.
const char kPngSignature[] = "\x89PNG\r\n\x1a\n";

// The size limit turns away a file that holds little more than a signature. Nothing is decoded
// here; SamePicture does that.
bool IsPng(const std::string& bytes) { return bytes.size() > 100 && bytes.compare(0, 8, kPngSignature, 8) == 0; }

// Both PNG files of the same pixels (an output written into is made whole by libvips'
// saver, a file by our own writer: their bytes differ).
::testing::AssertionResult SamePicture(const std::string& actual, const std::string& expected) {
    if (!IsPng(actual)) return ::testing::AssertionFailure() << "not a PNG file (" << actual.size() << " bytes)";
    const QImage a = QImage::fromData(reinterpret_cast<const uchar*>(actual.data()), static_cast<int>(actual.size()));
    const QImage b =
        QImage::fromData(reinterpret_cast<const uchar*>(expected.data()), static_cast<int>(expected.size()));
    // Both go to one pixel format first, so a difference in how the files store their pixels does
    // not count. The null checks come before, since two undecodable files would otherwise compare
    // as equal.
    if (a.isNull() || b.isNull() || a.convertToFormat(QImage::Format_RGB888) != b.convertToFormat(QImage::Format_RGB888))
        return ::testing::AssertionFailure() << "the pictures differ";
    return ::testing::AssertionSuccess();
}

// lstat describes a symlink itself and not its target. If it fails, the expectation is recorded
// and the caller gets a zeroed structure.
struct stat StatOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(lstat(path.c_str(), &info), 0) << path;
    return info;
}

// Matches the mark anywhere in a name and at any depth, and returns paths that can be opened as
// they are, which the signal test relies on to ask for sizes.
std::vector<std::string> HiddenTemporaries(const fs::path& dir) {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.path().filename().string().find(".hsvadjust-") != std::string::npos) left.push_back(e.path().string());
    return left;
}

// Whether a user with no group of the path's can reach it: every folder on the way
// searchable by others.
bool ReachableByOthers(const fs::path& path) {
    for (fs::path p = fs::absolute(path); ; p = p.parent_path()) {
        struct stat info {};
        if (stat(p.c_str(), &info) != 0 || !(info.st_mode & S_IXOTH)) return false;
        if (p == p.root_path()) return true;
    }
}

// A scratch folder for running hsvadjust as another user, who may not reach the build or
// the test's folder (a checkout in a private home, TMPDIR in one): the binary and the
// plug-in copied into bin/, removed with the object. Empty when no candidate is reachable.
class ScratchForOtherUser {
public:
    explicit ScratchForOtherUser(const std::vector<fs::path>& candidates) {
        for (const fs::path& base : candidates) {
            if (base.empty() || !ReachableByOthers(base)) continue;
            std::string pattern = (base / "hsvadjust-other-user-XXXXXX").string();
            if (mkdtemp(pattern.data()) == nullptr) continue;
            root_ = pattern;
            break;
        }
        if (root_.empty()) return;
        fs::permissions(root_, fs::perms(0755));
        fs::create_directories(root_ / "bin");
        const fs::path program = HSVADJUST_PATH;
        const fs::path plugin = fs::canonical(program.parent_path() / "libhsvfilter.so");
        fs::copy_file(program, Program());
        fs::copy_file(plugin, root_ / "bin" / "libhsvfilter.so");
        // Whatever the umask made of the build's files.
        fs::permissions(Program(), fs::perms(0755));
        fs::permissions(root_ / "bin" / "libhsvfilter.so", fs::perms(0755));
    }
    ~ScratchForOtherUser() {
        std::error_code ignored;
        if (!root_.empty()) fs::remove_all(root_, ignored);
    }
    ScratchForOtherUser(const ScratchForOtherUser&) = delete;
    ScratchForOtherUser& operator=(const ScratchForOtherUser&) = delete;

    bool ok() const { return !root_.empty(); }
    const fs::path& root() const { return root_; }
    std::string Program() const { return (root_ / "bin" / "hsvadjust").string(); }

private:
    fs::path root_;
};

class UnixOutputs : public HsvadjustTest {
public:
    // For the cases' own setups and checks.
    using HsvadjustTest::Path;

protected:
    // The regular-file output of `in` at the settings used throughout: what a special file
    // must receive byte for byte.
    std::string Reference(const std::string& in) {
        const std::string ref = Path("reference.png");
        EXPECT_EQ(RunHsvadjust({in, ref, "--hue", "30"}).status, 0);
        std::string bytes = ReadAll(ref);
        // The reference goes again, so the directory holds what it held before.
        fs::remove(ref);
        return bytes;
    }
};

// What is already at OUTPUT, and what must be true after the run.
TEST_F(UnixOutputs, WhatIsAtTheOutputNameIsRespected) {
    struct Case {
        const char* name;
        std::function<void(UnixOutputs&)> setup;
        std::vector<std::string> extra;
        int status;
        std::string message;  // on standard error, or "" for none
        std::function<void(UnixOutputs&)> check;
        bool needsRoot = false;  // another owner's file, or root's right over mode 444
    };
    const auto old = [](const std::string& path) { std::ofstream(path, std::ios::binary) << "old"; };
    const Case cases[] = {
        {"a symlink is written through and kept",
         [&](UnixOutputs& t) {
             old(t.Path("real.png"));
             fs::create_symlink("real.png", t.Path("out.png"));
         },
         {}, 0, "",
         [](UnixOutputs& t) {
             EXPECT_TRUE(fs::is_symlink(t.Path("out.png")));
             EXPECT_EQ(fs::read_symlink(t.Path("out.png")), "real.png");
             EXPECT_TRUE(IsPng(ReadAll(t.Path("real.png"))));
         }},
        {"a dangling symlink is refused, as cp does",
         [](UnixOutputs& t) { fs::create_symlink("nowhere.png", t.Path("out.png")); }, {}, 1,
         "out.png: cannot write: not writing through dangling symlink",
         [](UnixOutputs& t) { EXPECT_FALSE(fs::exists(t.Path("nowhere.png"))); }},
        {"mode 640 and another owner are kept",
         [&](UnixOutputs& t) {
             old(t.Path("out.png"));
             ASSERT_EQ(chmod(t.Path("out.png").c_str(), 0640), 0);
             ASSERT_EQ(chown(t.Path("out.png").c_str(), kNobody, kNobody), 0);
         },
         {}, 0, "",
         [](UnixOutputs& t) {
             const struct stat info = StatOf(t.Path("out.png"));
             EXPECT_EQ(info.st_mode & 07777, 0640u);
             EXPECT_EQ(info.st_uid, kNobody);
             EXPECT_EQ(info.st_gid, kNobody);
             EXPECT_TRUE(IsPng(ReadAll(t.Path("out.png"))));
         },
         true},
        {"mode 444 is replaced by root, as cp does, keeping 444",
         [&](UnixOutputs& t) {
             old(t.Path("out.png"));
             ASSERT_EQ(chmod(t.Path("out.png").c_str(), 0444), 0);
         },
         {}, 0, "",
         [](UnixOutputs& t) {
             EXPECT_EQ(StatOf(t.Path("out.png")).st_mode & 07777, 0444u);
             EXPECT_TRUE(IsPng(ReadAll(t.Path("out.png"))));
         },
         true},
        {"a hard link is split: the other name keeps the old file",
         [&](UnixOutputs& t) {
             old(t.Path("out.png"));
             fs::create_hard_link(t.Path("out.png"), t.Path("other.png"));
         },
         {}, 0, "",
         [](UnixOutputs& t) {
             EXPECT_TRUE(IsPng(ReadAll(t.Path("out.png"))));
             EXPECT_EQ(ReadAll(t.Path("other.png")), "old");
             EXPECT_EQ(StatOf(t.Path("other.png")).st_nlink, 1u);
         }},
        {"--no-clobber leaves an existing file",
         [&](UnixOutputs& t) { old(t.Path("out.png")); }, {"--no-clobber"}, 0,
         "out.png: not replaced (--no-clobber)",
         [](UnixOutputs& t) { EXPECT_EQ(ReadAll(t.Path("out.png")), "old"); }},
        {"-n leaves a symlink and its target",
         [&](UnixOutputs& t) {
             old(t.Path("real.png"));
             fs::create_symlink("real.png", t.Path("out.png"));
         },
         {"-n"}, 0, "out.png: not replaced (--no-clobber)",
         [](UnixOutputs& t) {
             EXPECT_TRUE(fs::is_symlink(t.Path("out.png")));
             EXPECT_EQ(ReadAll(t.Path("real.png")), "old");
         }},
        {"--no-clobber writes a new name", [](UnixOutputs&) {}, {"--no-clobber"}, 0, "",
         [](UnixOutputs& t) { EXPECT_TRUE(IsPng(ReadAll(t.Path("out.png")))); }},
    };
    const std::string in = Save(RandomImage(40, 30, 5), "in.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && geteuid() != 0) {
            std::cout << "case skipped (the others run): " << c.name << ": needs root (chown to " << kNobody
                      << ", or root's own rights)\n";
            continue;
        }
        std::vector<fs::path> previous;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != "in.png") previous.push_back(e.path());
        for (const auto& path : previous) fs::remove(path);
        c.setup(*this);
        std::vector<std::string> args = {in, Path("out.png"), "--hue", "30"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        const Result r = RunHsvadjust(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_EQ(r.err, "hsvadjust: " + Path(c.message.substr(0, c.message.find(':'))) +
                                 c.message.substr(c.message.find(':')) + "\n");
        }
        c.check(*this);
        EXPECT_EQ(HiddenTemporaries(dir_), std::vector<std::string>{});
    }
}

// A user's own file of mode 444 is refused, as cp refuses it; the same file of mode 644
// is replaced and stays theirs.
TEST_F(UnixOutputs, WriteProtectedFileOfANonRootOwnerIsRefused) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run the case as user " << kNobody;
    if (system("command -v setpriv >/dev/null 2>&1") != 0) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    const char* tmpdir = std::getenv("TMPDIR");
    const ScratchForOtherUser scratch({dir_, tmpdir ? fs::path(tmpdir) : fs::path(), "/tmp", "/var/tmp", "/dev/shm"});
    if (!scratch.ok())
        GTEST_SKIP() << "no folder here that user " << kNobody
                     << " can reach (the test's folder, TMPDIR, /tmp, /var/tmp and /dev/shm all lie under private folders)";
    const std::string in = (scratch.root() / "in.png").string();
    ASSERT_TRUE(RandomImage(20, 10, 2).save(QString::fromStdString(in)));
    fs::permissions(in, fs::perms(0644));
    const fs::path home = scratch.root() / "home";
    fs::create_directories(home);
    ASSERT_EQ(chown(home.c_str(), kNobody, kNobody), 0);
    Environment env = {{"HOME", home.string()}, {"TMPDIR", home.string()}};
#if defined(__SANITIZE_ADDRESS__)
    // LeakSanitizer's tracer breaks down at the exit of an hsvadjust whose plug-in is a copy
    // out of the build tree (it finds the plug-in's thread-local block at a bogus address and
    // crashes, whatever the user); every other test that runs hsvadjust checks its leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.emplace_back("ASAN_OPTIONS", std::string(asan != nullptr ? asan : "") + ":detect_leaks=0");
#endif
    const std::string out = (home / "out.png").string();
    struct Case {
        mode_t mode;
        int status;
        std::string err;
    };
    for (const Case& c : {Case{0444, 1, "hsvadjust: " + out + ": cannot write: Permission denied\n"}, Case{0644, 0, ""}}) {
        SCOPED_TRACE(c.mode);
        std::ofstream(out, std::ios::binary) << "mine";
        ASSERT_EQ(chown(out.c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(chmod(out.c_str(), c.mode), 0);
        const Result r = Child({{"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}, {in, out}, env, false, false,
                                scratch.Program()})
                             .Wait();
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(r.err, c.err);
        const struct stat info = StatOf(out);
        EXPECT_EQ(info.st_mode & 07777, c.mode);
        EXPECT_EQ(info.st_uid, kNobody);
        EXPECT_EQ(c.status == 0, IsPng(ReadAll(out))) << ReadAll(out);
        EXPECT_EQ(HiddenTemporaries(scratch.root()), std::vector<std::string>{});
    }
}

// Written into, never replaced: each gets the picture a regular file would.
TEST_F(UnixOutputs, SpecialFilesAreWrittenInto) {
    const std::string in = Save(RandomImage(50, 40, 9), "in.png");
    const std::string reference = Reference(in);
    ASSERT_TRUE(IsPng(reference));

    {
        SCOPED_TRACE("a FIFO with a reader");
        const std::string fifo = Path("fifo.png");
        ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
        auto reader = std::async(std::launch::async, [&] { return ReadAll(fifo); });
        const Result r = RunHsvadjust({in, fifo, "--hue", "30"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(SamePicture(reader.get(), reference));
        EXPECT_TRUE(S_ISFIFO(StatOf(fifo).st_mode));
    }
    {
        SCOPED_TRACE("/proc/self/fd/1 on a pipe");
        const Result r = RunHsvadjust({in, "/proc/self/fd/1", "--format", "png", "--hue", "30"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(SamePicture(r.out, reference));
    }
    {
        SCOPED_TRACE("a copy of the null device");
        const std::string device = Path("null.png");
        if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
            std::cout << "case skipped (the others run): the null device: mknod is not permitted here\n";
        } else {
            const Result r = RunHsvadjust({in, device, "--hue", "30"});
            EXPECT_EQ(r.status, 0) << r.err;
            const struct stat info = StatOf(device);
            EXPECT_TRUE(S_ISCHR(info.st_mode));
            EXPECT_EQ(info.st_rdev, makedev(1, 3));
        }
    }
    EXPECT_EQ(HiddenTemporaries(dir_), std::vector<std::string>{});
}

// Every signal that ends the process, at several moments of a long write: the
// temporary file goes, an existing output stays as it was, the status is 128 + N.
TEST_F(UnixOutputs, SignalDuringAWriteLeavesNothing) {
    // kStart is a fixed 20 ms after the launch. The other two are seen from outside through the
    // hidden temporary file: that it exists, or that it has reached 1 MiB.
    enum class Moment { kStart, kTemporaryMade, kMidWrite };
    struct Case {
        int signal;
        Moment moment;
        int count;            // 2: a second one while the first is being handled
        bool existingOutput;  // else a new name
    };
    const Case cases[] = {
        {SIGTERM, Moment::kStart, 1, false},        {SIGHUP, Moment::kStart, 1, true},
        {SIGHUP, Moment::kTemporaryMade, 1, false}, {SIGTERM, Moment::kTemporaryMade, 1, true},
        {SIGINT, Moment::kMidWrite, 1, false},      {SIGHUP, Moment::kMidWrite, 1, true},
        {SIGTERM, Moment::kMidWrite, 2, false},     {SIGUSR1, Moment::kMidWrite, 1, true},
        {SIGQUIT, Moment::kMidWrite, 1, false},
    };
    // Noise deflates slowly: the write takes seconds on one thread.
    const std::string in = Save(RandomImage(4000, 3000, 8), "big.bmp");
    const std::string out = Path("out.png");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(strsignal(c.signal)) + " at moment " + std::to_string(static_cast<int>(c.moment)) +
                     (c.existingOutput ? ", output exists" : ", new output"));
        if (c.existingOutput) std::ofstream(out, std::ios::binary) << "precious";
        // One thread keeps the write slow enough for the polling below to catch it under way.
        Child child({{}, {in, out, "--hue", "10", "--single-thread", "-q"}, {}, false, false});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        if (c.moment == Moment::kStart) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            // For kMidWrite 1 << 20, or 1048576 bytes; for kTemporaryMade 0, so that a file still
            // empty counts.
            const std::uintmax_t enough = c.moment == Moment::kMidWrite ? 1u << 20 : 0;
            bool seen = false;
            while (!seen && Clock::now() < deadline) {
                for (const auto& name : HiddenTemporaries(dir_)) {
                    std::error_code error;
                    const auto size = fs::file_size(name, error);
                    // The file may vanish between the listing and this call. file_size then sets
                    // the error and returns the largest value its type holds, which would pass the
                    // size test, so the error is checked first.
                    seen = seen || (!error && size >= enough);
                }
                if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // An expectation and not an assertion: after a timeout the test still goes on to
            // signal the child and reap it.
            EXPECT_TRUE(seen) << "the write did not get that far";
        }
        const auto sent = Clock::now();
        for (int i = 0; i < c.count; ++i) kill(child.pid(), c.signal);
        const Result r = child.Wait();
        // SIGHUP (1) gives 129, SIGINT (2) 130 and SIGTERM (15) 143.
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        // Bounds how long the child takes to stop, so one that ignored the signal until its write
        // was done would be noticed if that took longer.
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(5));
        EXPECT_EQ(HiddenTemporaries(dir_), std::vector<std::string>{});
        if (c.existingOutput) {
            EXPECT_EQ(ReadAll(out), "precious");
        } else {
            EXPECT_FALSE(fs::exists(out));
        }
        // Clears the name for the next case, which may expect no output there; removing a name
        // that does not exist is no error.
        fs::remove(out);
    }
}

// A run that waits on the user or on standard input ends at the first signal.
TEST_F(UnixOutputs, FirstSignalEndsAWait) {
    const std::string in = Save(RandomImage(30, 20, 4), "in.png");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int signal;
        std::string line;
    };
    const Case cases[] = {
        // The real filter's dialog, on Qt's offscreen platform, where nobody presses OK.
        {"dialog", {in, Path("out.png"), "--dialog"}, SIGTERM, "hsvadjust: interrupted in the dialog, nothing written\n"},
        {"dialog", {in, Path("out.png"), "--dialog"}, SIGHUP, "hsvadjust: interrupted in the dialog, nothing written\n"},
        // Standard input a pipe that stays open, as a terminal would.
        {"stdin", {"-", Path("out.png"), "--format", "png"}, SIGINT, "hsvadjust: interrupted, nothing written\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + strsignal(c.signal));
        // Standard input is held open for each case, though just the "-" case reads from it. The
        // offscreen platform lets the dialog open without a display.
        Child child({{}, c.args, {{"QT_QPA_PLATFORM", "offscreen"}}, true, false});
        // Waiting: the dialog's platform plug-in loaded, or the read begun.
        const std::string maps = "/proc/" + std::to_string(child.pid()) + "/maps";
        const auto deadline = Clock::now() + std::chrono::seconds(30);
        const bool dialog = std::string(c.name) == "dialog";
        // The maps file lists the libraries a process has loaded, so the plug-in's name appears
        // there once Qt has picked its platform. At the deadline the loop gives up and the signal
        // is sent anyway.
        while (dialog && Clock::now() < deadline && ReadAll(maps).find("offscreen") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // Gives the dialog time to open after its plug-in has loaded. For the stdin case, which
        // has no sign to look for, this is the whole wait.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        const auto sent = Clock::now();
        kill(child.pid(), c.signal);
        const Result r = child.Wait();
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        EXPECT_LT(Clock::now() - sent, std::chrono::seconds(3));
        // Searched for and not compared whole, so other lines on standard error do not fail the
        // case.
        EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
        // The input alone remains: neither an output nor a temporary file was left.
        EXPECT_EQ(Files(), std::vector<std::string>{"in.png"});
    }
}

// A closed pipe on standard output: its line, and the status a shell expects of a writer
// the pipe's reader left (141), or 1 where SIGPIPE was ignored when hsvadjust started.
TEST_F(UnixOutputs, ClosedStandardOutputIsReported) {
    const std::string in = Save(RandomImage(64, 64, 6), "in.png");
    const std::string line = "hsvadjust: standard output: cannot write: Broken pipe\n";
    const Result shell = Child({{}, {in, "-", "--format", "png"}, {}, false, true}).Wait();
    // SIGPIPE is 13, hence 141. Child has set it back to its default before exec, whatever the
    // test process does with it.
    EXPECT_EQ(shell.status, 128 + SIGPIPE) << shell.err;
    EXPECT_EQ(shell.err, line);
    // Child resets SIGPIPE first and env then ignores it; an ignored signal stays ignored across
    // exec, so hsvadjust starts that way.
    const Result ignored = Child({{"env", "--ignore-signal=PIPE"}, {in, "-", "--format", "png"}, {}, false, true}).Wait();
    // 125 is the status env gives when it fails itself, as on an option it does not know.
    if (ignored.status == 125) GTEST_SKIP() << "env cannot ignore signals here (coreutils before 8.31)";
    EXPECT_EQ(ignored.status, 1) << ignored.err;
    EXPECT_EQ(ignored.err, line);
}

// A full disk says so, for our own PNG writer as for libvips' savers, and leaves nothing.
// Every saver, ours and libvips' and ImageMagick's: the file system's reason, at once,
// even where the saver would retry a failed write without end (--stall-timeout 0), or
// would take a failed write for done. Also for a dialog's file, which hsvadjust's own
// process writes (a stand-in filter whose dialog is accepted at once).
TEST_F(UnixOutputs, FullDiskSaysNoSpaceLeft) {
    if (geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    const fs::path small = dir_ / "small";
    fs::create_directories(small);
    if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
    struct Unmount {
        std::string path;
        ~Unmount() {
            if (umount(path.c_str()) != 0) umount2(path.c_str(), MNT_DETACH);
        }
    } unmount{small.string()};
    // Noise: about 2 MB in every format, eight times the room.
    const std::string in = Save(RandomImage(800, 800, 3), "in.bmp");
    for (const char* extension : {"png", "jpg", "tif", "webp", "jp2", "jxl", "gif", "heic", "avif", "ppm", "bmp"}) {
        SCOPED_TRACE(extension);
        for (const char* way : {"--single-thread", "-q", "--dialog"}) {
            SCOPED_TRACE(way);
            const std::string out = (small / (std::string("out.") + extension)).string();
            const bool dialog = std::string(way) == "--dialog";
            const Environment env = dialog ? Environment{{"HSVFILTER_PLUGIN", FAKE_PLUGIN_PATH},
                                                         {"FAKE_PLUGIN_MODE", "accept"},
                                                         {"QT_QPA_PLATFORM", "offscreen"}}
                                           : Environment{};
            // A limit of its own: a sanitizer build's JPEG XL encoder needs more than the default.
            Process process({in, out, way, "--stall-timeout", "0", "--memory-limit", "4096"}, {}, env);
            // Given up after 20 s: a saver that hangs is this row's failure, not the suite's.
            const auto start = std::chrono::steady_clock::now();
            siginfo_t ended{};
            while (waitid(P_PID, static_cast<id_t>(process.pid()), &ended, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                   ended.si_pid == 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(20))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            const bool hung = ended.si_pid == 0;
            if (hung) kill(process.pid(), SIGKILL);
            const Result r = process.Wait();
            EXPECT_FALSE(hung) << "still running after 20 s";
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, "hsvadjust: " + out + ": cannot write: No space left on device\n");
            EXPECT_TRUE(fs::is_empty(small));
        }
    }
}

}  // namespace
