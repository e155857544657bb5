// hsvadjust: adjusts hue, saturation and value of image files with the hsvfilter plug-in.
//
//   hsvadjust INPUT OUTPUT [--hue N] [--saturation N] [--value N] [options]
//   hsvadjust INPUT... --out-dir DIR [options]
//   hsvadjust --info
//
// Exit status: 0 done, 1 failure, 2 usage error, 3 cancelled in the dialog,
// 130 interrupted. Every error is one line on standard error.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <QtGlobal>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "failure.h"
#include "host_run.h"
#include "image_io.h"
#include "interrupt.h"
#include "plugin.h"
#include "settings_file.h"

#ifndef HSVADJUST_VERSION
#define HSVADJUST_VERSION "0"
#endif

namespace hsvadjust {
namespace {

struct CommandLine {
    std::vector<std::string> files;
    std::optional<std::int32_t> hue, saturation, value;
    std::string mask, settings, saveSettings, outDir, format, plugin;
    int quality = -1;
    bool singleThread = false, dialog = false, info = false, quiet = false, timing = false;
};

void Print(std::FILE* to, const std::string& line) {
    std::fputs(("hsvadjust: " + line + "\n").c_str(), to);
}

class Stopwatch {
public:
    // Seconds since the last lap (or the start).
    double Lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

struct Job {
    std::string input, output, format;
};

std::vector<Job> PlanJobs(const CommandLine& cl) {
    std::vector<Job> jobs;
    if (!cl.outDir.empty()) {
        if (cl.files.empty()) throw Failure(kUsage, "--out-dir: no input files given");
        std::set<std::string> names;
        for (const auto& input : cl.files) {
            if (input == "-") throw Failure(kUsage, "--out-dir: standard input has no name to write under");
            std::filesystem::path name = std::filesystem::path(input).filename();
            if (!cl.format.empty()) name.replace_extension(cl.format);
            if (!names.insert(name.string()).second)
                throw Failure(kUsage, "--out-dir: two inputs would both be written as " + name.string());
            const std::string output = (std::filesystem::path(cl.outDir) / name).string();
            jobs.push_back({input, output, OutputFormat(output, cl.format)});
        }
        return jobs;
    }
    if (cl.files.size() != 2)
        throw Failure(kUsage, "expected INPUT OUTPUT, or several inputs with --out-dir DIR (see --help)");
    const std::string& output = cl.files[1];
    if (output == "-" && cl.format.empty()) throw Failure(kUsage, "OUTPUT '-': give the format with --format EXT");
    jobs.push_back({cl.files[0], output, OutputFormat(output, cl.format)});
    return jobs;
}

int Run(const CommandLine& cl) {
    if (cl.info) {
        auto plugin = LoadPlugin(ResolvePluginPath(cl.plugin));
        std::fputs(DescribePlugin(*plugin).c_str(), stdout);
        return kDone;
    }
    std::vector<Job> jobs = PlanJobs(cl);
    if (cl.quality >= 0) {
        bool any = false;
        for (const auto& job : jobs) any = any || FormatTakesQuality(job.format);
        if (!any) Print(stderr, "warning: --quality applies only to JPEG and WebP output");
    }

    Parameters parameters;
    if (!cl.settings.empty()) ReadSettingsFile(cl.settings, parameters);
    // The command line has the last word over a settings file.
    if (cl.hue) parameters.hue = *cl.hue;
    if (cl.saturation) parameters.saturation = *cl.saturation;
    if (cl.value) parameters.value = *cl.value;

    auto plugin = LoadPlugin(ResolvePluginPath(cl.plugin));
    CheckSupportedFormats(*plugin);
    if (!cl.outDir.empty()) {
        std::error_code error;
        std::filesystem::create_directories(cl.outDir, error);
        if (!std::filesystem::is_directory(cl.outDir))
            throw Failure(kFailed, cl.outDir + ": cannot use as output directory: " +
                                       (error ? error.message() : std::string("not a directory")));
    }

    // An output that cannot be written is reported before any image is read or adjusted.
    for (const auto& job : jobs) {
        if (job.output == "-") continue;
        const std::filesystem::path parent = std::filesystem::path(job.output).parent_path();
        const std::string dir = parent.empty() ? "." : parent.string();
        if (access(dir.c_str(), W_OK | X_OK) != 0)
            throw Failure(kFailed, job.output + ": cannot write: " + std::strerror(errno));
    }

    RunOptions options;
    options.multiCore = !cl.singleThread;
    options.progressBar = !cl.quiet && isatty(STDERR_FILENO);
    options.dialog = cl.dialog;
    std::optional<std::vector<std::uint8_t>> mask;
    bool savedSettings = false;
    int status = kDone;

    for (const auto& job : jobs) {
        try {
            const std::string name = DisplayName(job.input);
            Stopwatch clock;
            LoadedImage image = LoadImage(job.input);
            if (image.reducedDepth)
                Print(stderr, "warning: " + name + ": more than 8 bits per channel, processed at 8 bits");
            if (!cl.mask.empty())
                mask = LoadMask(cl.mask, image.pixels.width(), image.pixels.height());
            options.mask = mask ? &*mask : nullptr;
            if (Interrupted()) throw Failure(kInterrupted, "");

            const double readSeconds = clock.Lap();
            RunFilter(*plugin, name, image, parameters, options);
            const double filterSeconds = clock.Lap();
            // The dialog chooses once; the other inputs get the same settings.
            options.dialog = false;
            if (!cl.saveSettings.empty() && !savedSettings) {
                WriteSettingsFile(cl.saveSettings, parameters);
                savedSettings = true;
            }
            const QByteArray bytes = EncodeImage(image, job.format, cl.quality, job.output);
            if (Interrupted()) throw Failure(kInterrupted, "");
            WriteFileAtomically(job.output, bytes);
            if (cl.timing) {
                char line[160];
                std::snprintf(line, sizeof line, "%s: read %.3f s, filter %.3f s, write %.3f s (%.1f megapixels)",
                              name.c_str(), readSeconds, filterSeconds, clock.Lap(),
                              image.pixels.width() * static_cast<double>(image.pixels.height()) / 1e6);
                Print(stderr, line);
            }
        } catch (const Failure& failure) {
            // One bad input does not stop the others; an interrupt or a cancel does.
            if (failure.status() != kFailed) throw;
            Print(stderr, failure.what());
            status = kFailed;
        }
    }
    return status;
}

// Qt's readers explain a bad file in several chatty lines; the host reports it in one.
void QuietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fputs(("hsvadjust: " + message.toStdString() + "\n").c_str(), stderr);
}

}  // namespace
}  // namespace hsvadjust

int main(int argc, char** argv) {
    using namespace hsvadjust;
    InstallInterruptHandler();
    qInstallMessageHandler(QuietQtMessages);

    CommandLine cl;
    CLI::App app{"Adjusts the hue, saturation and value of images with the hsvfilter plug-in.\n"
                 "Exit status: 0 done, 1 failure, 2 usage error, 3 cancelled in the dialog, 130 interrupted.",
                 "hsvadjust"};
    app.set_version_flag("-V,--version", std::string("hsvadjust ") + HSVADJUST_VERSION);
    app.add_option("files", cl.files, "INPUT OUTPUT, or the inputs with --out-dir; '-' is standard input or output")
        ->type_name("FILE");
    app.add_option("--hue", cl.hue, "hue shift in degrees, 0 to 360 (180: unchanged)")
        ->check(CLI::Range(kHueRange.lowest, kHueRange.highest));
    app.add_option("--saturation", cl.saturation, "saturation, 0 to 1000 (500: unchanged)")
        ->check(CLI::Range(kSaturationRange.lowest, kSaturationRange.highest));
    app.add_option("--value", cl.value, "value (brightness), 0 to 1000 (500: unchanged)")
        ->check(CLI::Range(kValueRange.lowest, kValueRange.highest));
    app.add_option("--mask", cl.mask, "adjust only where this image's grey level is 128 or more")->type_name("FILE");
    app.add_option("--settings", cl.settings, "read Hue, Saturation and Value from a settings file")
        ->type_name("FILE");
    app.add_option("--save-settings", cl.saveSettings, "write the settings used to a settings file")
        ->type_name("FILE");
    app.add_option("--out-dir", cl.outDir, "write each input into DIR under its own name")->type_name("DIR");
    app.add_option("--format", cl.format, "output format (png, jpg, bmp, ppm, tiff, webp, ...)")->type_name("EXT");
    app.add_option("--quality", cl.quality, "JPEG and WebP quality, 0 to 100")->check(CLI::Range(0, 100));
    app.add_option("--plugin", cl.plugin, "the filter plug-in (default: $HSVFILTER_PLUGIN, else beside hsvadjust)")
        ->type_name("PATH");
    app.add_flag("--single-thread", cl.singleThread, "run the filter on one thread");
    app.add_flag("--dialog", cl.dialog, "choose the settings in the filter's dialog");
    app.add_flag("--info", cl.info, "print the filter's identity and supported formats");
    app.add_flag("-q,--quiet", cl.quiet, "no progress bar");
    app.add_flag("--timing", cl.timing, "print the time spent reading, filtering and writing each image");

    try {
        app.parse(argc, argv);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::string what = e.what();
        while (!what.empty() && (what.back() == '\n' || what.back() == ' ')) what.pop_back();
        for (auto& c : what)
            if (c == '\n') c = ' ';
        std::fputs(("hsvadjust: " + what + " (see --help)\n").c_str(), stderr);
        return kUsage;
    }

    try {
        return Run(cl);
    } catch (const Failure& failure) {
        if (failure.status() == kInterrupted) {
            std::fputs("hsvadjust: interrupted, nothing written\n", stderr);
        } else if (*failure.what() != '\0') {
            std::fputs(("hsvadjust: " + std::string(failure.what()) + "\n").c_str(), stderr);
        }
        return failure.status();
    } catch (const std::bad_alloc&) {
        std::fputs("hsvadjust: out of memory\n", stderr);
        return kFailed;
    } catch (const std::exception& e) {
        std::fputs(("hsvadjust: " + std::string(e.what()) + "\n").c_str(), stderr);
        return kFailed;
    }
}
