// A file whose decoding crashes, exceeds the memory limit or stops making progress costs
// that file alone: one line for it, the other files written, exit 1, nothing left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "image_fixtures.h"
#include "run_hsvadjust.h"

namespace {

namespace fs = std::filesystem;
using namespace hsvadjust_testing;
using vips::VImage;

class Children : public HsvadjustTest {
public:
    void SetUp() override {
        HsvadjustTest::SetUp();
        StartVips();
    }
    std::string SaveVips(const VImage& image, const std::string& name, vips::VOption* options = nullptr) {
        image.write_to_file(Path(name).c_str(), options);
        return Path(name);
    }
    // Every name in `dir`, hidden ones too, sorted.
    std::vector<std::string> Names(const std::string& dir) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(Path(dir))) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // Whether hsvadjust has not ended yet (it stays to be waited for).
    static bool Running(const Process& process) {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(process.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == 0;
    }
    // No process is left with the FIFO open for reading, or waiting to.
    void ExpectNobodyWaitsOn(const std::string& fifo) {
        const int fd = open(Path(fifo).c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_LT(fd, 0) << "a process still reads " << fifo;
        if (fd >= 0) close(fd);
        EXPECT_EQ(errno, ENXIO);
    }
    void ExpectWrittenLikeAloneRun(const std::string& input, const std::string& output) {
        const Result alone = RunHsvadjust({input, Path("alone.png"), "--hue", "90", "-q"});
        ASSERT_EQ(alone.status, 0) << alone.err;
        EXPECT_TRUE(ReadFile(Path(output)) == ReadFile(Path("alone.png"))) << output;
        fs::remove(Path("alone.png"));
    }
};

TEST_F(Children, ACrashOrTheMemoryLimitCostsThatFileAlone) {
    const std::string a = SaveVips(RandomImage8(40, 30, 3, 1), "a.png");
    const std::string c = SaveVips(RandomImage8(30, 20, 3, 2), "c.png");
    const std::string crash = SaveVips(RandomImage8(20, 20, 3, 3), "crash.png");
    const std::string late = SaveVips(RandomImage8(20, 20, 3, 5), "late.png");
    const std::string glib = SaveVips(RandomImage8(20, 20, 3, 6), "glib.png");
    // 6000 x 6000 interlaced: its decoder holds the whole picture, 108 MB.
    const std::string big = SaveVips(VImage::black(6000, 6000, VImage::option()->set("bands", 3)) + 40, "big.png",
                                     VImage::option()->set("interlace", true)->set("compression", 1));
    // One crashes as its decoder is chosen, one once its temporary output file exists, one
    // allocates through GLib until GLib aborts at the limit.
    const Result r = RunHsvadjust({a, crash, big, late, glib, c, "--out-dir", Path("od"), "--hue", "90",
                                   "--memory-limit", "64"},
                                  {},
                                  {{"HSVADJUST_TEST_CRASH_ON", "/crash.png"},
                                   {"HSVADJUST_TEST_CRASH_WRITING", "/late.png"},
                                   {"HSVADJUST_TEST_EXHAUST_GLIB_ON", "/glib.png"},
                                   // AddressSanitizer keeps 256 MB of freed memory from reuse,
                                   // four times the limit: without it, the children's memory is
                                   // what an ordinary build's is.
                                   {"ASAN_OPTIONS", "quarantine_size_mb=0"}});
    EXPECT_EQ(r.status, 1) << r.err;
    // The files run at once: their lines come in any order.
    std::vector<std::string> lines;
    for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1)
        lines.push_back(r.err.substr(at, end - at));
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer's own bookkeeping counts in the limit too: refused, it says so in its
    // report's first lines, before the child says the file's line.
    std::erase_if(lines, [](const std::string& line) {
        return line.starts_with("=====") || line.find("Failed to mmap") != std::string::npos ||
               line.find("AddressSanitizer failed to allocate") != std::string::npos;
    });
#endif
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{"hsvadjust: " + big + ": exceeds the memory limit of 64 MiB (--memory-limit)",
                                               "hsvadjust: " + crash + ": the PNG decoder crashed (signal 6)",
                                               "hsvadjust: " + glib + ": exceeds the memory limit of 64 MiB (--memory-limit)",
                                               "hsvadjust: " + late + ": the PNG decoder crashed (signal 6)"}))
        << r.err;
    EXPECT_EQ(Names("od"), (std::vector<std::string>{"a.png", "c.png"}));
    ExpectWrittenLikeAloneRun(a, "od/a.png");
    ExpectWrittenLikeAloneRun(c, "od/c.png");

    // The same picture under the default limit is written.
    const Result unlimited = RunHsvadjust({big, Path("big-out.png"), "-q"});
    EXPECT_EQ(unlimited.status, 0) << unlimited.err;
}

TEST_F(Children, AFileWhoseDecodingStallsIsGivenUp) {
    const std::string a = SaveVips(RandomImage8(40, 30, 3, 4), "a.png");
    // A FIFO nobody writes to: its read never ends.
    ASSERT_EQ(mkfifo(Path("stuck.png").c_str(), 0600), 0);
    const Result r = RunHsvadjust({Path("stuck.png"), a, "--out-dir", Path("od"), "--hue", "90", "--stall-timeout", "1"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "hsvadjust: " + Path("stuck.png") + ": its decoder made no progress for 1 s (--stall-timeout)\n");
    EXPECT_EQ(Names("od"), std::vector<std::string>{"a.png"});
    ExpectWrittenLikeAloneRun(a, "od/a.png");
    ExpectNobodyWaitsOn("stuck.png");
}

// A FIFO written into waits for its reader as long as it takes: no stall.
TEST_F(Children, AnOutputThatWaitsForItsReaderIsNoStall) {
    const std::string a = SaveVips(RandomImage8(40, 30, 3, 7), "a.png");
    ASSERT_EQ(mkfifo(Path("out.png").c_str(), 0600), 0);
    Process process({a, Path("out.png"), "--hue", "90", "--stall-timeout", "1"}, {});
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // Still waiting (a child given up would have ended the run, and the read below with
    // no writer would never end).
    ASSERT_TRUE(Running(process)) << process.Wait().err;
    const std::string bytes = ReadFile(Path("out.png"));
    const Result r = process.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    WriteFile(Path("read.png"), bytes);
    const Result alone = RunHsvadjust({a, Path("alone.png"), "--hue", "90"});
    ASSERT_EQ(alone.status, 0) << alone.err;
    const Pixels read = ReadPixels(Path("read.png")), expected = ReadPixels(Path("alone.png"));
    EXPECT_EQ(read.width, 40);
    EXPECT_TRUE(read.width == expected.width && read.height == expected.height && read.bytes == expected.bytes);
}

// A signal while a child waits for its input: hsvadjust stops it, says what was written
// and exits 128 + the signal; no child is left waiting, no temporary file behind.
TEST_F(Children, ASignalStopsEveryChild) {
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        fs::remove_all(Path("od"));
        fs::remove(Path("stuck.png"));
        const std::string a = SaveVips(RandomImage8(40, 30, 3, 6), "a.png");
        ASSERT_EQ(mkfifo(Path("stuck.png").c_str(), 0600), 0);
        Process process({a, Path("stuck.png"), "--out-dir", Path("od"), "--stall-timeout", "0"}, {});
        const auto start = std::chrono::steady_clock::now();
        while (!fs::exists(Path("od/a.png")) && Running(process) &&
               std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ASSERT_TRUE(Running(process)) << process.Wait().err;
        kill(process.pid(), signal);
        const Result r = process.Wait();
        EXPECT_EQ(r.status, 128 + signal) << r.err;
        EXPECT_EQ(r.err, "hsvadjust: interrupted: 1 of 2 written\n");
        EXPECT_EQ(Names("od"), std::vector<std::string>{"a.png"});
        ExpectNobodyWaitsOn("stuck.png");
    }
}

}  // namespace
