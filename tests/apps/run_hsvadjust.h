// Test support: runs the built hsvadjust as a child process and gives each test a
// directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <QImage>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace hsvadjust_testing {

struct Result {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    long peakKilobytes = 0;  // the child's peak resident memory
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts hsvadjust with `args`, feeding `input` on standard input. HSVFILTER_PLUGIN is
// removed from its environment unless `env` sets it.
class Process {
public:
    Process(const std::vector<std::string>& args, std::string input, const Environment& env = {});
    pid_t pid() const { return pid_; }
    Result Wait();

private:
    std::string input_;
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
};

Result RunHsvadjust(const std::vector<std::string>& args, std::string input = {}, const Environment& env = {});

// A seeded random 24-bit image, converted to `format`.
QImage RandomImage(int w, int h, std::uint32_t seed, QImage::Format format = QImage::Format_BGR888);

std::string ReadAll(const std::filesystem::path& path);

class HsvadjustTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Save(const QImage& image, const std::string& name);
    // Every file name below the directory, sorted.
    std::vector<std::string> Files() const;

    std::filesystem::path dir_;
};

}  // namespace hsvadjust_testing
