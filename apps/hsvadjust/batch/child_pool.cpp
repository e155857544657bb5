#include "batch/child_pool.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips8>
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits.h>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "batch/batch.h"
#include "cli/failure.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "formats/formats.h"
#include "output/atomic_file.h"
#include "pipeline/strip_filter.h"
#include "pipeline/vips_errors.h"

namespace hsvadjust {

namespace {

using Clock = std::chrono::steady_clock;

enum class Type : std::uint8_t {
    kStarted,    // spawner: value = pid
    kEnded,      // spawner: value = wait status
    kDecoder,    // child: text = the decoder's kind
    kOpened,     // child: value = pixels
    kProgress,   // child: value = pixels done
    kCommit,     // child: text = the temporary file, NUL, the name it takes; value = noClobber
    kWritten,
    kFailed,     // child: text = the file's line for hsvadjust to say (none: said by the child)
    kInterrupted,  // value = the signal
    kOwnPipe,    // the child's own write met a closed pipe
    kSaid,       // spawner: text = what the ended child's libraries wrote to standard error, on one line
};

struct Header {
    std::uint32_t size;  // of the header and the text
    std::uint32_t index;
    Type type;
    std::int64_t value;
};

// A file to fork a child for, or (reap != 0) a child whose end hsvadjust has taken in:
// only then is it reaped, so that its pid cannot be another process's while hsvadjust
// may still signal it.
struct Request {
    std::uint64_t index;
    Parameters parameters;
    std::int64_t reap = 0;
    bool throughImageMagick = false;  // libvips' own decoder crashed on it in another child
};
static_assert(std::is_trivially_copyable_v<Request>, "a request goes through a pipe as its bytes");

// One write, so that the messages of several processes never interleave (PIPE_BUF). It
// allocates nothing: a signal handler may send.
void Send(int fd, std::size_t index, Type type, std::int64_t value, const char* text, std::size_t size) {
    char buffer[PIPE_BUF];
    if (sizeof(Header) + size > sizeof buffer) return;
    const Header header{static_cast<std::uint32_t>(sizeof(Header) + size), static_cast<std::uint32_t>(index), type,
                        value};
    std::memcpy(buffer, &header, sizeof header);
    if (size > 0) std::memcpy(buffer + sizeof header, text, size);
    ssize_t n;
    do n = write(fd, buffer, header.size);
    while (n < 0 && errno == EINTR);
}

void Send(int fd, std::size_t index, Type type, std::int64_t value = 0, const std::string& text = {}) {
    Send(fd, index, type, value, text.data(), text.size());
}

// The child's own end of things, for the hooks below.
int childReports = -1;
int childStderr = STDERR_FILENO;  // hsvadjust's standard error; descriptor 2 is held back
std::size_t childIndex = 0;
const Job* childJob = nullptr;

// A test's stand-in for a decoder that crashes on a file whose name ends so: it aborts, as
// glibc does on a corrupt heap (a sanitizer would take a SIGSEGV for its own report).
bool TestCrash(const char* variable) {
    const char* name = std::getenv(variable);
    return name != nullptr && *name != '\0' && childJob->input.ends_with(name);
}

bool HandOverCommit(const std::string& temporary, const std::string& final, bool noClobber) {
    const std::string text = temporary + '\0' + final;
    if (sizeof(Header) + text.size() > PIPE_BUF) return false;
    Send(childReports, childIndex, Type::kCommit, noClobber ? 1 : 0, text);
    return true;
}

// A test's stand-in for a decoder whose allocations GLib makes: it allocates until one is
// refused, and GLib aborts.
void ExhaustGlib(const char* variable) {
    if (!TestCrash(variable)) return;
    for (;;) static_cast<void>(g_malloc(std::size_t{1} << 20));
}

void CrashWhenWriting(const char*) {
    if (TestCrash("HSVADJUST_TEST_CRASH_WRITING")) std::abort();
    // Once the header is read: against the limit the file's declared size sets.
    ExhaustGlib("HSVADJUST_TEST_EXHAUST_GLIB_WRITING");
}

void AnnounceDecoder(const std::string& kind) {
    Send(childReports, childIndex, Type::kDecoder, 0, kind);
    if (TestCrash("HSVADJUST_TEST_CRASH_ON")) std::abort();
    // Any decoder, or libvips' own alone (one that ImageMagick reads the file past).
    if (TestCrash("HSVADJUST_TEST_CORRUPT_HEAP_ON") ||
        (kind != "ImageMagick" && TestCrash("HSVADJUST_TEST_CORRUPT_HEAP_IN_LIBVIPS_ON"))) {
        // glibc's words on a corrupt heap, and its abort.
        static const char kSaid[] = "free(): invalid next size (normal)\n";
        static_cast<void>(write(STDERR_FILENO, kSaid, sizeof kSaid - 1));
        std::abort();
    }
    ExhaustGlib("HSVADJUST_TEST_EXHAUST_GLIB_ON");
}

// What the abort handler below says, made before any abort: a signal handler may not
// allocate.
const char* volatile childLimitText = nullptr;  // "NAME: exceeds the memory limit ..."
volatile std::size_t childLimitSize = 0;
std::uint64_t childDataLimit = 0;   // RLIMIT_DATA: what the child held at its start and the limit
std::uint64_t childLimitBudget = 0;  // the limit alone

// A field of /proc/self/status ("VmData:") in bytes, read without allocating; 0 when it
// cannot be read.
std::uint64_t StatusBytes(const char* field) {
    char status[4096];
    const int fd = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    const ssize_t n = read(fd, status, sizeof status - 1);
    close(fd);
    if (n <= 0) return 0;
    status[n] = '\0';
    const char* at = std::strstr(status, field);
    if (at == nullptr) return 0;
    std::uint64_t kib = 0;
    for (at += std::strlen(field); *at == ' ' || *at == '\t'; ++at) {
    }
    for (; *at >= '0' && *at <= '9'; ++at) kib = kib * 10 + static_cast<std::uint64_t>(*at - '0');
    return kib * 1024;
}

std::uint64_t DataBytesNow() { return StatusBytes("VmData:"); }

// Whether the data segment is within what one refused request may have asked for of the
// limit: an eighth of it, at least 16 MiB.
bool AtTheLimit() {
    const std::uint64_t margin = std::max<std::uint64_t>(std::uint64_t{16} << 20, childLimitBudget / 8);
    return DataBytesNow() + margin >= childDataLimit;
}

// The file's one line, sent with its failure in one write for hsvadjust to say: whatever
// ends the child after (another thread dying at the limit), the file has that line and
// no other, and what the dying child prints is not shown.
std::atomic<int> childSaid{0};  // 0: nothing said; 1: being said; 2: said

void SayFailure(const char* line, std::size_t size) {
    int nothing = 0;
    if (!childSaid.compare_exchange_strong(nothing, 1)) {
        // Being said on another thread: the process may end only once it is.
        for (int i = 0; i < 2000 && childSaid.load() != 2; ++i) {
            const timespec pause{0, 100000};
            nanosleep(&pause, nullptr);
        }
        return;
    }
    if (sizeof(Header) + size <= PIPE_BUF) {
        Send(childReports, childIndex, Type::kFailed, 0, line, size);
    } else {  // too long for one write: said here, then told
        static_cast<void>(write(childStderr, "hsvadjust: ", 11));
        static_cast<void>(write(childStderr, line, size));
        static_cast<void>(write(childStderr, "\n", 1));
        Send(childReports, childIndex, Type::kFailed, 0);
    }
    const int quiet = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (quiet >= 0) dup2(quiet, STDERR_FILENO);
    childSaid.store(2);
}

void SayAtTheLimit() { SayFailure(childLimitText, childLimitSize); }


// Whether a failure's reason is a refused allocation or thread, in any library's words.
bool SaysRefused(const std::string& line) {
    static const char* const kWords[] = {"failed to allocate", "out of memory", "cannot allocate memory",
                                         "insufficient memory", "memory allocation failed", "bad_alloc",
                                         "error creating thread", "thread creation failed",
                                         "resource temporarily unavailable", "exceeds system limits"};
    std::string lower = line;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* words : kWords)
        if (lower.find(words) != std::string::npos) return true;
    return false;
}

// Whether a failure's reason is a library's that gives no cause of its own, which a
// refused allocation inside it also gives: libwebp's muxer ("mux error"), libde265 under
// libheif ("Decoder plugin generated an error: Unspecified").
bool SaysNoCause(const std::string& line) {
    return line.ends_with(": mux error") || line.find("Decoder plugin generated an error: Unspecified") != std::string::npos;
}

// A library that ends the process itself when refused (libgomp's thread creation): at the
// limit, the limit's line.
void OnExit() {
    if (AtTheLimit()) SayAtTheLimit();
}

// A write of the output that failed ends the file there and then, from whichever thread
// the saver writes on.
void EndAtFailedWrite(const std::string& line) {
    SayFailure(line.data(), line.size());
    _exit(0);
}

std::uint64_t childDataAtStart = 0;

// The limit lowered to `bytes` beyond the child's start; its line said with the new size.
// The old line stays readable: a thread at the limit may be saying it.
void LowerDataLimit(std::uint64_t bytes, const std::string& line) {
    static std::string lines[2];
    static int next = 0;
    std::string& kept = lines[next];
    next ^= 1;
    kept = line;
    const rlim_t limit = childDataAtStart + bytes;
    const rlimit data{limit, limit};
    if (setrlimit(RLIMIT_DATA, &data) != 0) return;
    childDataLimit = limit;
    childLimitBudget = bytes;
    childLimitSize = 0;
    childLimitText = kept.c_str();
    childLimitSize = kept.size();
}

// GLib ends the process when an allocation is refused: g_malloc through its log (then a
// breakpoint trap), its slice allocator on its own (then abort). Under the limit, either
// is the limit's doing, and the file says that instead of "crashed". The child's log
// handler makes its line in place: GLib's own allocates as it formats, and refused at the
// limit, its error would be a recursion that GLib prints on its own before anything here.
void OnGlibLog(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
    if (message == nullptr) return;
    if ((level & G_LOG_LEVEL_ERROR) != 0 && std::strstr(message, "failed to allocate") != nullptr) {
        SayAtTheLimit();
        return;
    }
    if (childSaid.load() != 0 || (level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) != 0) return;
    const char* kind = (level & G_LOG_LEVEL_ERROR) != 0      ? "ERROR"
                       : (level & G_LOG_LEVEL_CRITICAL) != 0 ? "CRITICAL"
                       : (level & G_LOG_LEVEL_WARNING) != 0  ? "WARNING"
                                                             : "Message";
    char line[2048];
    const int n = std::snprintf(line, sizeof line, "(process:%d): %s%s%s **: %s\n", static_cast<int>(getpid()),
                                domain != nullptr ? domain : "", domain != nullptr ? "-" : "", kind, message);
    if (n > 0) static_cast<void>(write(STDERR_FILENO, line, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof line - 1)));
}

// GLib's slice allocator reports a refused allocation through stdio on its own, then
// aborts: the child's stderr stream holds that report back (its first words mark it), and
// the abort says the limit's line in its place, or lets the report out when the child was
// not at the limit. Everything else goes to the descriptor as it comes; sanitizers write
// to the descriptor itself.
char heldReport[1024];
std::size_t heldSize = 0;
volatile sig_atomic_t holding = 0;

ssize_t WriteStderr(void*, const char* data, std::size_t size) {
    if (holding == 0 && std::string_view(data, size).find("***MEMORY-ERROR***") != std::string_view::npos) holding = 1;
    if (holding != 0) {
        const std::size_t room = std::min(size, sizeof heldReport - heldSize);
        std::memcpy(heldReport + heldSize, data, room);
        heldSize += room;
        return static_cast<ssize_t>(size);
    }
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = write(STDERR_FILENO, data + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<ssize_t>(size);
}

// stdio's stderr for the child, unbuffered like the one it replaces.
void HoldGlibReports() {
    FILE* stream = fopencookie(nullptr, "w", cookie_io_functions_t{nullptr, WriteStderr, nullptr, nullptr});
    if (stream == nullptr) return;
    setvbuf(stream, nullptr, _IONBF, 0);
    stderr = stream;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer build's own allocations (its shadow, its bookkeeping) count in the limit too:
// refused one, the sanitizer ends the process ("Failed to mmap") through its death
// callback, taken as an abort is.
void OnSanitizerDeath() {
    if (AtTheLimit()) SayAtTheLimit();
}
#endif

// The slice allocator's abort says no more than its own line: an abort or trap with the
// data segment at the limit is taken for it.
void OnAbort(int signal) {
    // The interrupted thread's errno: a decoder that goes on with the null a refused
    // allocation gave it crashes with ENOMEM still set, however much its threads have
    // freed by then.
    const bool refused = errno == ENOMEM;
    if (refused || AtTheLimit()) {
        SayAtTheLimit();
    } else if (heldSize > 0) {
        static_cast<void>(write(STDERR_FILENO, heldReport, heldSize));
    }
    // Handled once (SA_RESETHAND): raised again, it ends the child as it would have, also
    // after a breakpoint trap, past which GLib only spins.
    raise(signal);
}

int ThreadCount() {
    std::error_code error;
    int threads = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++threads;
    // Without /proc there is nothing to count by.
    return threads == 0 ? 1 : threads;
}

// Ends with `parent`: SIGKILL or SIGTERM once it is gone, even if it went before this
// process could ask.
void EndWithParent(pid_t parent, int signal) {
    prctl(PR_SET_PDEATHSIG, signal);
    if (getppid() != parent) _exit(128 + signal);
}

[[noreturn]] void RunChild(const Job& job, const Request& request, const RunSettings& shared, const ChildLimits& limits,
                           int reports, pid_t spawner) {
    const std::size_t index = request.index;
    childReports = reports;
    childIndex = index;
    childJob = &job;
    // A child never outlives the spawner: the two end with hsvadjust, whose handler
    // removes what they leave. SIGTERM lets the child remove its own files too.
    EndWithParent(spawner, SIGTERM);
    SetTemporaryFileOwner(static_cast<int>(index) + 1);
    const std::string name = DisplayName(job.input);
    const auto limitLineOf = [&](std::uint64_t bytes) {
        return name + ": exceeds the memory limit of " + std::to_string(bytes >> 20) + " MiB (--memory-limit)";
    };
    std::string limitLine = limitLineOf(limits.memoryBytes);

    if (limits.memoryBytes != 0) {
        // Beyond what the process holds already (libraries, a sanitizer's shadow).
        childDataAtStart = DataBytesNow();
        const rlim_t limit = childDataAtStart + limits.memoryBytes;
        const rlimit data{limit, limit};
        setrlimit(RLIMIT_DATA, &data);
        childDataLimit = limit;
        childLimitBudget = limits.memoryBytes;
        childLimitText = limitLine.c_str();
        childLimitSize = limitLine.size();
        struct sigaction onAbort {};
        onAbort.sa_handler = OnAbort;
        onAbort.sa_flags = SA_RESETHAND;
        sigemptyset(&onAbort.sa_mask);
        sigaction(SIGABRT, &onAbort, nullptr);
        sigaction(SIGTRAP, &onAbort, nullptr);
        // A decoder's own check of a refused allocation traps (libjxl), or it goes on with none.
        sigaction(SIGILL, &onAbort, nullptr);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        // A sanitizer's report of a bad access is the developer's.
        sigaction(SIGSEGV, &onAbort, nullptr);
        sigaction(SIGBUS, &onAbort, nullptr);
#endif
        g_log_set_default_handler(OnGlibLog, nullptr);
        HoldGlibReports();
        std::atexit(OnExit);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        __sanitizer_set_death_callback(OnSanitizerDeath);
#endif
    }
    SetTemporaryFileObserver(CrashWhenWriting);
    SetCommitHandOver(HandOverCommit);
    SetWriteFailureHandler(EndAtFailedWrite);

    RunSettings settings = shared;
    settings.progressBar = false;
    settings.throughImageMagick = request.throughImageMagick;
    settings.open.onDecoder = AnnounceDecoder;
    std::mutex mutex;
    std::shared_ptr<const StripRun> strips;
    settings.onStrips = [&](std::shared_ptr<const StripRun> run) {
        std::lock_guard lock(mutex);
        strips = std::move(run);
    };

    Type outcome = Type::kFailed;
    const auto fail = [&](const std::string& line) { SayFailure(line.data(), line.size()); };
    // However the limit shows (a refused allocation, thread or stack, in any library's
    // words, or a failure without a cause at the limit), the file has the limit's line.
    const auto limitOr = [&](const std::string& line) {
        return limits.memoryBytes != 0 && (SaysRefused(line) || (SaysNoCause(line) && AtTheLimit())) ? limitLine
                                                                                                     : line;
    };
    try {
        // The live count of pixels: the parent's bar, and its watchdog's sign of progress.
        std::thread([&] {
            std::int64_t last = 0;
            for (;;) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                std::shared_ptr<const StripRun> run;
                {
                    std::lock_guard lock(mutex);
                    run = strips;
                }
                const std::int64_t done = run ? run->pixelsDone.load() : 0;
                if (done != last) Send(reports, index, Type::kProgress, done);
                last = done;
            }
        }).detach();
        Parameters parameters = request.parameters;
        std::atomic<std::int64_t> done{0};
        ProcessFile(job, settings, parameters, false, done, [&](std::int64_t pixels, int bytesPerPixel) {
            Send(reports, index, Type::kOpened, pixels);
            const std::uint64_t bound = DeclaredMemoryBound(static_cast<std::uint64_t>(pixels), bytesPerPixel);
            if (limits.boundByDeclared && limits.memoryBytes != 0 && bound < limits.memoryBytes) {
                limitLine = limitLineOf(bound);
                LowerDataLimit(bound, limitLine);
            }
        });
        Send(reports, index, Type::kProgress, done.load());
        outcome = Type::kWritten;
    } catch (const Failure& failure) {
        if (failure.status() == kInterrupted) {
            outcome = Type::kInterrupted;
        } else {
            fail(limitOr(failure.what()));
        }
    } catch (const std::bad_alloc&) {
        fail(limits.memoryBytes != 0 ? limitLine : name + ": out of memory");
    } catch (const std::exception& e) {
        fail(limitOr(name + ": " + e.what()));
    }
    if (ExitSignal() == SIGPIPE) Send(reports, index, Type::kOwnPipe);
    Send(reports, index, outcome, ExitSignal());
    std::fflush(nullptr);
    _exit(0);
}

// What a child's libraries write to standard error, held for its line: 64 KiB, sealed at
// that size so that a file that makes them write without end costs no more (writes past it
// fail); what was written is followed by zeros.
int HeldStderr() {
    const int held = memfd_create("hsvadjust-stderr", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (held < 0) return -1;
    if (ftruncate(held, 64 << 10) != 0 || fcntl(held, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK) != 0) {
        close(held);
        return -1;
    }
    return held;
}

// What an ended child's libraries wrote to standard error (`held`): a sanitizer's report
// goes out whole, for the developer, except the one of its own memory refused at the limit,
// which the file's line says; anything else is told on one line, for the file's.
void TellWhatItSaid(int held, int reports, std::size_t index) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = pread(held, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
    text.resize(std::strlen(text.c_str()));
    if (text.empty()) return;
    const bool refused = text.find("Failed to mmap") != std::string::npos ||
                         text.find("Sanitizer failed to allocate") != std::string::npos;
    if (text.find("Sanitizer") != std::string::npos && !refused) {
        for (std::size_t done = 0; done < text.size();) {
            const ssize_t n = write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    std::string line = OneLine(text);
    if (line.size() > PIPE_BUF / 2) line.resize(PIPE_BUF / 2);
    if (!line.empty()) Send(reports, index, Type::kSaid, 0, line);
}

// Forks a child per request; tells the parent each child's pid and, once it ended, its
// wait status, and reaps it when the parent says. One thread throughout.
[[noreturn]] void RunSpawner(const std::vector<Job>& jobs, const RunSettings& settings, const ChildLimits& limits,
                             int requests, int reports, pid_t parent) {
    EndWithParent(parent, SIGKILL);
    // It owns no temporary file: a signal here removes none.
    SetTemporaryFileOwner(-1);
    const pid_t self = getpid();
    sigset_t child, before;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(SIG_BLOCK, &child, &before);
    const int reaped = signalfd(-1, &child, SFD_CLOEXEC | SFD_NONBLOCK);
    std::map<pid_t, std::size_t> running;  // its end not yet told
    std::map<pid_t, int> heldOf;            // its standard error
    std::set<pid_t> told;                   // told, not yet reaped
    bool open = true;
    while (open || !running.empty()) {
        pollfd fds[2] = {{open ? requests : -1, POLLIN, 0}, {reaped, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) continue;
        if (fds[0].revents != 0) {
            Request request{};
            const ssize_t n = read(requests, &request, sizeof request);
            if (n == static_cast<ssize_t>(sizeof request) && request.reap != 0) {
                if (told.erase(static_cast<pid_t>(request.reap)) != 0) waitpid(static_cast<pid_t>(request.reap), nullptr, 0);
            } else if (n == static_cast<ssize_t>(sizeof request) && request.index < jobs.size()) {
                const int held = HeldStderr();
                const pid_t pid = fork();
                if (pid == 0) {
                    close(requests);
                    close(reaped);
                    sigprocmask(SIG_SETMASK, &before, nullptr);
                    if (held >= 0) {
                        const int own = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
                        if (own >= 0 && dup2(held, STDERR_FILENO) == STDERR_FILENO) {
                            childStderr = own;
                            SetReportDescriptor(own);
                        }
                        close(held);
                    }
                    RunChild(jobs[request.index], request, settings, limits, reports, self);
                }
                if (pid > 0 && held >= 0) heldOf[pid] = held;
                else if (held >= 0) close(held);
                if (pid > 0) {
                    running[pid] = request.index;
                    Send(reports, request.index, Type::kStarted, pid);
                } else {
                    Send(reports, request.index, Type::kEnded, W_EXITCODE(127, 0));
                }
            } else if (n == 0 || (n < 0 && errno != EINTR)) {
                // hsvadjust signals none of them any more.
                open = false;
                for (const pid_t pid : told) waitpid(pid, nullptr, 0);
                told.clear();
            }
        }
        signalfd_siginfo info;
        while (read(reaped, &info, sizeof info) > 0) {
        }
        // Ended children are told, and left unreaped until hsvadjust lets go of them.
        for (auto it = running.begin(); it != running.end();) {
            siginfo_t ended{};
            if (waitid(P_PID, static_cast<id_t>(it->first), &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
                ended.si_pid != it->first) {
                ++it;
                continue;
            }
            const int status = ended.si_code == CLD_EXITED ? W_EXITCODE(ended.si_status, 0)
                                                           : W_EXITCODE(0, ended.si_status);
            if (const auto held = heldOf.find(it->first); held != heldOf.end()) {
                TellWhatItSaid(held->second, reports, it->second);
                close(held->second);
                heldOf.erase(held);
            }
            Send(reports, it->second, Type::kEnded, status);
            if (open) told.insert(it->first);
            else waitpid(it->first, nullptr, 0);
            it = running.erase(it);
        }
    }
    _exit(0);
}

// Whether a file's process may be given up for a stall: not one that reads standard
// input, which comes at its writer's pace, nor one that writes into standard output, a
// FIFO or a device, which takes it at its reader's.
bool Watched(const Job& job) {
    if (job.input == "-" || job.output == "-") return false;
    struct stat info {};
    return stat(job.output.c_str(), &info) != 0 || S_ISREG(info.st_mode);
}

struct Child {
    pid_t pid = 0;
    std::string decoder;
    std::int64_t pixels = 0;
    Clock::time_point lastSign = Clock::now();
    std::optional<Type> outcome;
    struct Commit {
        std::string temporary, final;
        bool noClobber;
    };
    std::vector<Commit> commits;  // renamed here once the child has ended well
    bool stalled = false;
    int signal = 0;  // what stopped it, with the outcome kInterrupted
    std::string said;  // its libraries' words on standard error, on one line
    // A second child for a file whose libvips decoder crashed: the first one's line, said
    // if this one ends without a line of its own either.
    std::optional<std::string> crashed;
};

}  // namespace

std::uint64_t DefaultMemoryLimitMiB(int concurrentFiles) {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    const std::uint64_t total =
        pages > 0 && size > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size) : 4ull << 30;
    const std::uint64_t share = total / static_cast<std::uint64_t>(std::max(1, concurrentFiles));
    return std::min(total, std::max(share, std::uint64_t{1} << 30)) >> 20;
}

std::uint64_t DeclaredMemoryBound(std::uint64_t pixels, int bytesPerPixel) {
    const std::uint64_t bytes = pixels * static_cast<std::uint64_t>(std::max(1, bytesPerPixel));
    // Past 2^58 the product would wrap: no bound below the machine's share then.
    if (bytes > (std::uint64_t{1} << 53)) return UINT64_MAX;
    return (std::uint64_t{512} << 20) + bytes * 32;
}

ChildPool::ChildPool(const std::vector<Job>& jobs, const RunSettings& settings, const ChildLimits& limits)
    : jobs_(jobs), settings_(settings), limits_(limits) {
    int request[2], report[2];
    if (pipe2(request, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        throw Failure(kFailed, std::string("cannot start the file processes: ") + std::strerror(errno));
    // A fork of a process with other threads could inherit a lock one of them holds
    // (malloc's, libvips', GLib's): its children would hang. Nothing may start one first.
    if (const int threads = ThreadCount(); threads != 1)
        throw Failure(kFailed, "cannot start the file processes: hsvadjust runs " + std::to_string(threads) +
                                   " threads already");
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) throw Failure(kFailed, std::string("cannot start the file processes: ") + std::strerror(errno));
    if (pid == 0) {
        close(request[1]);
        close(report[0]);
        RunSpawner(jobs, settings, limits, request[0], report[1], parent);
    }
    close(request[0]);
    close(report[1]);
    requests_ = request[1];
    reports_ = report[0];
    spawner_ = pid;
    fcntl(reports_, F_SETFL, O_NONBLOCK);
    RegisterChildProcess(pid);
}

ChildPool::~ChildPool() {
    close(requests_);
    close(reports_);
    int status;
    while (waitpid(spawner_, &status, 0) < 0 && errno == EINTR) {
    }
    ChildProcessEnded(spawner_);
}

namespace {

// One run of the pool: the children in flight, what they told so far, and what the run
// comes to. The parent's one thread drives it; the bar reads its atomic counts.
class BatchRun {
public:
    BatchRun(const std::vector<Job>& jobs, const ChildLimits& limits, int requests, int reports, pid_t spawner,
             std::atomic<std::size_t>& written)
        : jobs_(jobs), limits_(limits), requests_(requests), reports_(reports), spawner_(spawner), written_(written) {}

    // Asks the spawner for children from jobs[next] on while there is room: fewer than
    // `concurrent`, and memory for another (one always runs).
    void StartChildren(std::size_t& next, const Parameters& parameters, int concurrent);
    bool Idle() const { return running_.empty(); }
    // Waits up to 100 ms for reports, handles every whole one and counts the pixels.
    void ReadReports();
    // What this turn's time says: a signal to pass on, a child that stalls, a spawner gone.
    void Watch();

    bool failed() const { return failed_; }
    bool interrupted() const { return interrupted_; }
    bool ownPipe() const { return ownPipe_; }

    std::atomic<std::int64_t> pixelsDone{0}, pixelsKnown{0};
    std::atomic<std::size_t> opened{0};

private:
    void Finish(std::size_t index, Child& child, int status);
    // Why a child that said no outcome ended, as its file's line.
    std::string LostChildLine(const std::string& name, const Child& child, int status) const;
    void Handle(const Header& header, const std::string& text);

    const std::vector<Job>& jobs_;
    const ChildLimits& limits_;
    const int requests_, reports_;
    const pid_t spawner_;
    std::atomic<std::size_t>& written_;
    const std::uint64_t budget_ = AvailableMemoryBudget();
    std::uint64_t held_ = 0;
    std::map<std::size_t, Child> running_;
    std::vector<std::pair<std::size_t, std::string>> retries_;  // files, and their first child's line
    bool failed_ = false, interrupted_ = false, ownPipe_ = false, spawnerGone_ = false;
    std::optional<Clock::time_point> stopping_;
    std::int64_t finishedPixels_ = 0;
    std::map<std::size_t, std::int64_t> liveDone_;
    std::string pending_;
    Clock::time_point lastLoop_ = Clock::now();
};

void BatchRun::StartChildren(std::size_t& next, const Parameters& parameters, int concurrent) {
    // In the place of the child that crashed.
    for (auto& [index, line] : retries_) {
        const Request request{index, parameters, 0, true};
        if (!stopping_ && !spawnerGone_ &&
            write(requests_, &request, sizeof request) == static_cast<ssize_t>(sizeof request)) {
            running_[index].crashed = std::move(line);
        } else if (stopping_) {
            interrupted_ = true;
        } else {
            spawnerGone_ = true;
            failed_ = true;
            Report(line);
        }
    }
    retries_.clear();
    while (!stopping_ && !spawnerGone_ && next < jobs_.size() && static_cast<int>(running_.size()) < concurrent &&
           (running_.empty() || held_ < budget_)) {
        const Request request{next, parameters, 0};
        if (write(requests_, &request, sizeof request) != static_cast<ssize_t>(sizeof request)) {
            spawnerGone_ = true;
            break;
        }
        running_[next++] = Child{};
    }
}

std::string BatchRun::LostChildLine(const std::string& name, const Child& child, int status) const {
    const std::string decoder = child.decoder.empty() ? "its decoder" : "the " + child.decoder + " decoder";
    // What its libraries said last (the C library's report of a corrupt heap) is the reason.
    const std::string said = child.said.empty() ? "" : ": " + child.said;
    if (child.stalled)
        return name + ": " + decoder + " made no progress for " + std::to_string(limits_.stallSeconds) +
               " s (--stall-timeout)";
    if (WIFSIGNALED(status))
        return name + ": " + decoder + " crashed (signal " + std::to_string(WTERMSIG(status)) + said + ")";
    return name + ": " + decoder + " ended its process (exit status " + std::to_string(WEXITSTATUS(status)) + said +
           ")";
}

void BatchRun::Finish(std::size_t index, Child& child, int status) {
    ChildProcessEnded(child.pid);
    const std::string name = DisplayName(jobs_[index].input);
    // Nothing is renamed into place once a signal came: what was written is final.
    if (child.outcome == Type::kWritten && !child.commits.empty() && Interrupted())
        child.outcome = Type::kInterrupted;
    if (child.outcome == Type::kWritten) {
        try {
            for (const auto& commit : child.commits)
                RenameIntoPlace(commit.temporary, commit.final, commit.noClobber, jobs_[index].output);
        } catch (const Failure& failure) {
            Report(failure.what());
            child.outcome = Type::kFailed;
        }
    }
    // What it made and did not hand over, or what was not renamed.
    RemoveTemporaryFilesOf(static_cast<int>(index) + 1);
    if (child.outcome == Type::kWritten) {
        written_.fetch_add(1);
    } else if (child.outcome == Type::kInterrupted && (stopping_ || Interrupted())) {
        interrupted_ = true;
    } else if (child.outcome == Type::kInterrupted) {
        // A signal sent to that process alone: that file's failure.
        failed_ = true;
        Report(name + ": its process was stopped by signal " + std::to_string(child.signal));
    } else if (child.outcome == Type::kFailed) {
        failed_ = true;
    } else if (stopping_) {
        interrupted_ = true;
    } else if (child.crashed) {
        failed_ = true;
        Report(*child.crashed);
    } else if (WIFSIGNALED(status) && !child.stalled && !child.decoder.empty() && child.decoder != "ImageMagick" &&
               jobs_[index].input != "-") {
        // A crash of libvips' own decoder: the file once more, through ImageMagick, in a
        // fresh process (standard input cannot be read again). It counts once.
        retries_.emplace_back(index, LostChildLine(name, child, status));
        pixelsKnown.fetch_sub(child.pixels);
        if (child.pixels > 0) opened.fetch_sub(1);
        liveDone_[index] = 0;
    } else {
        failed_ = true;
        Report(LostChildLine(name, child, status));
    }
    finishedPixels_ += liveDone_[index];
    liveDone_.erase(index);
    held_ -= std::min<std::uint64_t>(held_, static_cast<std::uint64_t>(child.pixels) * 4);
}

void BatchRun::Handle(const Header& header, const std::string& text) {
    const auto it = running_.find(header.index);
    if (it == running_.end()) return;
    Child& child = it->second;
    child.lastSign = Clock::now();
    switch (header.type) {
        case Type::kStarted:
            child.pid = static_cast<pid_t>(header.value);
            RegisterChildProcess(child.pid);
            if (stopping_) kill(child.pid, SIGTERM);
            break;
        case Type::kEnded: {
            Finish(header.index, child, static_cast<int>(header.value));
            Request reap{};
            reap.reap = child.pid;
            if (child.pid > 0 && !spawnerGone_ &&
                write(requests_, &reap, sizeof reap) != static_cast<ssize_t>(sizeof reap))
                spawnerGone_ = true;
            running_.erase(it);
            break;
        }
        case Type::kDecoder: child.decoder = text; break;
        case Type::kOpened:
            child.pixels = header.value;
            pixelsKnown.fetch_add(header.value);
            opened.fetch_add(1);
            // The decoded image at 8 bits per channel with alpha: what a file that
            // cannot stream holds, and a bound for one that can.
            held_ += static_cast<std::uint64_t>(header.value) * 4;
            break;
        case Type::kProgress: liveDone_[header.index] = header.value; break;
        case Type::kCommit: {
            const std::size_t nul = text.find('\0');
            if (nul != std::string::npos)
                child.commits.push_back({text.substr(0, nul), text.substr(nul + 1), header.value != 0});
            break;
        }
        case Type::kOwnPipe: ownPipe_ = true; break;
        case Type::kSaid: child.said = text; break;
        default:
            child.outcome = header.type;
            child.signal = static_cast<int>(header.value);
            // The child's failure comes with its line.
            if (header.type == Type::kFailed && !text.empty()) Report(text);
            break;
    }
}

void BatchRun::ReadReports() {
    pollfd fd{reports_, POLLIN, 0};
    poll(&fd, 1, 100);
    char chunk[65536];
    for (ssize_t n; (n = read(reports_, chunk, sizeof chunk)) > 0;) pending_.append(chunk, static_cast<std::size_t>(n));
    std::size_t at = 0;
    while (pending_.size() - at >= sizeof(Header)) {
        Header header;
        std::memcpy(&header, pending_.data() + at, sizeof header);
        if (pending_.size() - at < header.size) break;
        Handle(header, pending_.substr(at + sizeof header, header.size - sizeof header));
        at += header.size;
    }
    pending_.erase(0, at);
    std::int64_t done = finishedPixels_;
    for (const auto& [index, pixels] : liveDone_) done += pixels;
    pixelsDone.store(done);
}

void BatchRun::Watch() {
    const auto now = Clock::now();
    // A loop that took far longer than its poll: this process was stopped (Ctrl-Z),
    // and its children with it; that time is no sign of a stall.
    if (const auto gap = now - lastLoop_; gap > std::chrono::seconds(1))
        for (auto& [index, child] : running_) child.lastSign += gap;
    lastLoop_ = now;
    if (!stopping_ && Interrupted()) {
        stopping_ = now;
        for (const auto& [index, child] : running_)
            if (child.pid > 0) kill(child.pid, SIGTERM);
    }
    if (stopping_ && now - *stopping_ > std::chrono::seconds(2)) {
        for (const auto& [index, child] : running_)
            if (child.pid > 0) kill(child.pid, SIGKILL);
    }
    if (limits_.stallSeconds > 0 && !stopping_) {
        for (auto& [index, child] : running_) {
            if (child.pid > 0 && !child.stalled && !child.outcome &&
                now - child.lastSign > std::chrono::seconds(limits_.stallSeconds) && Watched(jobs_[index])) {
                child.stalled = true;
                kill(child.pid, SIGKILL);
            }
        }
    }
    if (int status; !spawnerGone_ && waitpid(spawner_, &status, WNOHANG) == spawner_) {
        // No child of it can report any more.
        spawnerGone_ = true;
        for (auto& [index, child] : running_) {
            if (child.pid > 0) kill(child.pid, SIGKILL);
            Finish(index, child, W_EXITCODE(0, SIGKILL));
        }
        running_.clear();
    }
}

}  // namespace

int ChildPool::Run(std::size_t first, const Parameters& parameters, bool progressBar, int concurrent,
                   std::atomic<std::size_t>& written) {
    BatchRun batch(jobs_, limits_, requests_, reports_, spawner_, written);
    // The batch's bar: the pixels of the files opened so far, and as many again for each
    // file not yet opened as the opened ones had on average.
    const std::size_t count = jobs_.size() - first;
    ProgressBar bar(progressBar, [&] { return batch.pixelsDone.load(); }, [&]() -> std::int64_t {
        const std::size_t n = batch.opened.load();
        if (n == 0) return 0;
        const std::int64_t known = batch.pixelsKnown.load();
        return known + known / static_cast<std::int64_t>(n) * static_cast<std::int64_t>(count - n);
    });
    std::size_t next = first;
    for (;;) {
        batch.StartChildren(next, parameters, concurrent);
        if (batch.Idle()) break;
        batch.ReadReports();
        batch.Watch();
    }
    bar.Stop();
    if (batch.ownPipe()) kill(getpid(), SIGPIPE);
    if (batch.interrupted() || Interrupted()) throw Failure(kInterrupted, "");
    return batch.failed() ? kFailed : kDone;
}

}  // namespace hsvadjust

// GLib formats a log message before any handler sees it, and a refused allocation for that
// text is an error it logs in turn: at the limit, g_malloc's report of a refused block
// recursed until the thread's stack ran out (a SIGSEGV no handler can take on that stack).
// The C library's vasprintf that GLib formats with (fortified, as Debian builds it) is
// taken through here: refused in a child at the limit, it says the limit's line and aborts.
namespace hsvadjust {
namespace {

using VasprintfChk = int (*)(char**, int, const char*, va_list);

VasprintfChk FindVasprintfChk() { return reinterpret_cast<VasprintfChk>(dlsym(RTLD_NEXT, "__vasprintf_chk")); }

// Found at start, where looking it up cannot be refused (a library's constructor may call
// it before this is set: then it is looked up there).
const VasprintfChk libcVasprintfChk = FindVasprintfChk();

}  // namespace
}  // namespace hsvadjust

extern "C" __attribute__((visibility("default"))) int __vasprintf_chk(char** out, int flag, const char* format,
                                                                      va_list args) {
    using namespace hsvadjust;
    const VasprintfChk next = libcVasprintfChk != nullptr ? libcVasprintfChk : FindVasprintfChk();
    if (next == nullptr) return -1;
    const int size = next(out, flag, format, args);
    if (size < 0 && errno == ENOMEM && childLimitText != nullptr) {
        SayAtTheLimit();
        std::abort();
    }
    return size;
}
