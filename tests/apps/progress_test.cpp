// The progress bar appears only on a terminal, and not with --quiet.
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "run_hsvadjust.h"

#if defined(__SANITIZE_THREAD__)
// Qt is not built with ThreadSanitizer; its conversion thread pool is not ours to check.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() { return "called_from_lib:libQt6Core.so.6\ncalled_from_lib:libQt6Gui.so.6\nrace:libQt6Core.so.6\nrace:libQt6Gui.so.6\n"; }
#endif

namespace {

using namespace hsvadjust_testing;

#if defined(__SANITIZE_THREAD__)
// Every hsvadjust this test starts inherits the same view of Qt.
const bool childOptions = setenv("TSAN_OPTIONS", "suppressions=" TSAN_SUPPRESSIONS, 1) == 0;
#endif

// Runs hsvadjust with standard error on a pseudo-terminal; returns what the terminal got.
std::string RunOnTerminal(std::vector<std::string> args, int& status) {
    int master = -1;
    const pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
        std::string program = HSVADJUST_PATH;
        std::vector<char*> argv{program.data()};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        unsetenv("HSVFILTER_PLUGIN");
        // Set by the test\'s own libvips: an ASan hsvadjust that inherits it fails LeakSanitizer at exit.
        unsetenv("VIPSHOME");
        // The scalar kernel keeps a run long enough for several redraws; the vector one
        // finishes this image before the first.
        setenv("HSVFILTER_NO_VECTOR", "1", 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(master, chunk, sizeof chunk);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        text.append(chunk, static_cast<std::size_t>(n));
    }
    close(master);
    int raw = 0;
    waitpid(pid, &raw, 0);
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    return text;
}

class Progress : public HsvadjustTest {};

TEST_F(Progress, BarOnATerminalOnlyWithoutQuiet) {
    // Big enough that a run lasts several redraws.
    const std::string in = Save(RandomImage(3000, 2000, 5), "in.bmp");
    int status = -1;
    const std::string shown = RunOnTerminal({in, Path("out.bmp"), "--hue", "20", "--single-thread"}, status);
    EXPECT_EQ(status, 0) << shown;
    EXPECT_NE(shown.find("%"), std::string::npos) << shown;
    EXPECT_NE(shown.find(" MP/s "), std::string::npos) << shown;
    EXPECT_NE(shown.find("left"), std::string::npos) << shown;
    // The bar clears its line at the end.
    EXPECT_EQ(shown.substr(shown.size() - 4), "\r\033[K") << shown;

    const std::string quiet = RunOnTerminal({in, Path("quiet.bmp"), "--hue", "20", "--quiet"}, status);
    EXPECT_EQ(status, 0) << quiet;
    EXPECT_EQ(quiet, "");

    // Not a terminal: nothing.
    const Result piped = RunHsvadjust({in, Path("piped.bmp"), "--hue", "20"});
    EXPECT_EQ(piped.status, 0) << piped.err;
    EXPECT_EQ(piped.err, "");
}

}  // namespace
