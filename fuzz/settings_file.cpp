// Fuzz target: hsvadjust's settings file (apps/hsvadjust/pipeline/settings_file.h).
//
// The input is the file's bytes, served from memory through /proc/self/fd so that the
// reader runs exactly as on a user's file. Reading either refuses with a Failure, or
// gives parameters within their ranges; those, written as a settings file and read again,
// must come back unchanged. Any other exception escapes and counts as a finding.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli/failure.h"
#include "fuzz_support.h"
#include "pipeline/settings_file.h"

using namespace FilterSpace::fuzzing;

namespace {

struct Files {
    int input = -1;
    std::string inputPath;
    std::filesystem::path directory;

    Files() {
        input = memfd_create("settings", 0);
        if (input < 0) Fail("memfd_create failed");
        inputPath = "/proc/self/fd/" + std::to_string(input);
        std::string pattern = (std::filesystem::temp_directory_path() / "fuzz-settings-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
        directory = pattern;
    }
    ~Files() {
        std::error_code ec;
        std::filesystem::remove_all(directory, ec);
    }
};

Files& TheFiles() {
    static Files files;
    return files;
}

bool InRange(std::int32_t v, const hsvadjust::ParameterRange& r) { return v >= r.lowest && v <= r.highest; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Files& files = TheFiles();
    if (ftruncate(files.input, 0) != 0 || pwrite(files.input, data, size, 0) != static_cast<ssize_t>(size))
        Fail("cannot stage the input");

    // Values no file can hold, so that a parameter the file leaves alone shows.
    const hsvadjust::Parameters before{-1, -2, -3};
    hsvadjust::Parameters read = before;
    try {
        hsvadjust::ReadSettingsFile(files.inputPath, read);
    } catch (const hsvadjust::Failure& refused) {
        Check(refused.status() == hsvadjust::kFailed, "a settings file refused with another status");
        Check(read.hue == before.hue && read.saturation == before.saturation && read.value == before.value,
              "a refused settings file changed the parameters");
        return 0;
    }
    auto unchangedOrInRange = [](std::int32_t v, std::int32_t old, const hsvadjust::ParameterRange& r) {
        return v == old || InRange(v, r);
    };
    Check(unchangedOrInRange(read.hue, before.hue, hsvadjust::kHueRange) &&
              unchangedOrInRange(read.saturation, before.saturation, hsvadjust::kSaturationRange) &&
              unchangedOrInRange(read.value, before.value, hsvadjust::kValueRange),
          "a settings file gave a parameter out of its range");

    hsvadjust::Parameters complete = read;
    if (complete.hue == before.hue) complete.hue = 180;
    if (complete.saturation == before.saturation) complete.saturation = 500;
    if (complete.value == before.value) complete.value = 500;
    const std::string path = (files.directory / "round.settings").string();
    hsvadjust::WriteSettingsFile(path, complete);
    hsvadjust::Parameters back;
    hsvadjust::ReadSettingsFile(path, back);
    Check(back.hue == complete.hue && back.saturation == complete.saturation && back.value == complete.value,
          "written settings do not read back");
    return 0;
}
