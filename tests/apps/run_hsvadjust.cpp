/*
 * Runs the program at HSVADJUST_PATH as a child with its three standard streams on pipes, and
 * gives each fixture a scratch directory. Constructing a Process forks and returns at once, so a
 * caller can use pid() while the child runs. Wait then feeds the input, gathers both outputs and
 * reaps the child; it uses up the descriptors, so it is called once per Process. RunHsvadjust does
 * both steps in one call.
 */
#include "run_hsvadjust.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>

namespace hsvadjust_testing {

namespace fs = std::filesystem;

Process::Process(const std::vector<std::string>& args, std::string input, const Environment& env)
    : input_(std::move(input)) {
    // A child that exits without reading its input would otherwise kill the test through SIGPIPE;
    // ignored, the write in Wait just fails. The child inherits the ignored state across exec.
    signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // A copy of in[1] left open in the child would keep its own standard input from ever
        // ending.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        std::string program = HSVADJUST_PATH;
        std::vector<std::string> copy = args;
        std::vector<char*> argv{program.data()};
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        unsetenv("HSVFILTER_PLUGIN");
        // Set by the test\'s own libvips: an ASan hsvadjust that inherits it fails LeakSanitizer at exit.
        unsetenv("VIPSHOME");
        // Comes after the removals, so a caller can still set HSVFILTER_PLUGIN.
        for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
}

Result Process::Wait() {
    Result r;
    std::size_t written = 0;
    if (input_.empty()) close(in_), in_ = -1;
    // Input and outputs share one loop, since a child blocked on a full output pipe would stop
    // reading its input. poll skips entries whose descriptor is -1.
    while (out_ >= 0 || err_ >= 0) {
        pollfd fds[3] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}, {in_, POLLOUT, 0}};
        poll(fds, 3, -1);
        char chunk[65536];
        for (int i = 0; i < 2; ++i) {
            int& fd = i == 0 ? out_ : err_;
            if (fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                ssize_t n = read(fd, chunk, sizeof chunk);
                if (n <= 0) {
                    close(fd);
                    fd = -1;
                } else {
                    (i == 0 ? r.out : r.err).append(chunk, static_cast<std::size_t>(n));
                }
            }
        }
        if (in_ >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
            ssize_t n = write(in_, input_.data() + written, std::min<std::size_t>(65536, input_.size() - written));
            if (n > 0) written += static_cast<std::size_t>(n);
            // Closing gives the child end of file; a failed write means it stopped reading, which
            // is no error here.
            if (n <= 0 || written == input_.size()) close(in_), in_ = -1;
        }
    }
    if (in_ >= 0) close(in_);
    int status = 0;
    struct rusage usage {};
    // wait4 also returns the child's own resource usage, where Linux counts ru_maxrss in
    // kilobytes.
    wait4(pid_, &status, 0, &usage);
    r.peakKilobytes = usage.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

Result RunHsvadjust(const std::vector<std::string>& args, std::string input, const Environment& env) {
    return Process(args, std::move(input), env).Wait();
}

QImage RandomImage(int w, int h, std::uint32_t seed, QImage::Format format) {
    QImage image(w, h, QImage::Format_BGR888);
    // The standard fixes mt19937's sequence, so a seed gives the same pixels on every run.
    std::mt19937 rng(seed);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w * 3; ++x) image.scanLine(y)[x] = static_cast<uchar>(rng());
    return format == QImage::Format_BGR888 ? image : image.convertToFormat(format);
}

std::string ReadAll(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void HsvadjustTest::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // Process id and test name keep tests running side by side apart.
    dir_ = fs::temp_directory_path() / ("hsvadjust_test_" + std::to_string(getpid()) + "_" + info->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
}

void HsvadjustTest::TearDown() { fs::remove_all(dir_); }

std::string HsvadjustTest::Save(const QImage& image, const std::string& name) {
    EXPECT_TRUE(image.save(QString::fromStdString(Path(name))));
    return Path(name);
}

std::vector<std::string> HsvadjustTest::Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order.
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace hsvadjust_testing
