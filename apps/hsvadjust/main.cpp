// hsvadjust: adjusts hue, saturation and value of image files with the hsvfilter plug-in.
//
//   hsvadjust INPUT OUTPUT [--hue N] [--saturation N] [--value N] [options]
//   hsvadjust INPUT... --out-dir DIR [options]
//   hsvadjust --info
//
// Exit status: 0 done, 1 failure, 2 usage error, 3 cancelled in the dialog,
// 130 interrupted. Every error is one line on standard error.
#include <unistd.h>
#include <vips/vips8>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch.h"
#include "failure.h"
#include "formats.h"
#include "host_run.h"
#include "interrupt.h"
#include "process_file.h"
#include "settings_file.h"
#include "vips_errors.h"

#ifndef HSVADJUST_VERSION
#define HSVADJUST_VERSION "0"
#endif

namespace hsvadjust {
namespace {

struct CommandLine {
    std::vector<std::string> files;
    std::optional<std::int32_t> hue, saturation, value;
    std::string mask, settings, saveSettings, outDir, format, plugin, failOn = "error";
    int quality = -1, compression = -1;
    std::uint64_t maxPixels = std::uint64_t{1} << 30;
    bool singleThread = false, dialog = false, info = false, quiet = false, timing = false, strip = false,
         inMemory = false;
};

std::vector<Job> PlanJobs(const CommandLine& cl) {
    std::vector<Job> jobs;
    if (!cl.outDir.empty()) {
        if (cl.files.empty()) throw Failure(kUsage, "--out-dir: no input files given");
        if (!cl.format.empty()) OutputFormat("", cl.format);
        std::set<std::string> names;
        for (const auto& input : cl.files) {
            if (input == "-") throw Failure(kUsage, "--out-dir: standard input has no name to write under");
            std::filesystem::path name = std::filesystem::path(input).filename();
            if (!cl.format.empty()) name.replace_extension(cl.format);
            if (!names.insert(name.string()).second)
                throw Failure(kUsage, "--out-dir: two inputs would both be written as " + name.string());
            Job job;
            job.input = input;
            job.output = (std::filesystem::path(cl.outDir) / name).string();
            // A name the batch cannot write under is that file's failure, told once it is
            // known to be a file at all (a glob catches folders too).
            if (cl.format.empty() && name.extension().string().size() < 2) {
                job.formatFromInput = true;
            } else {
                try {
                    job.format = OutputFormat(job.output, cl.format);
                } catch (const Failure& failure) {
                    job.formatRefusal = failure.what();
                }
            }
            jobs.push_back(job);
        }
        return jobs;
    }
    if (cl.files.size() != 2)
        throw Failure(kUsage, "expected INPUT OUTPUT, or several inputs with --out-dir DIR (see --help)");
    Job job;
    job.input = cl.files[0];
    job.output = cl.files[1];
    if (job.output == "-") {
        // Told before standard input is read or any image decoded.
        if (isatty(STDOUT_FILENO))
            throw Failure(kUsage, "standard output is a terminal: redirect it or give a file name");
        job.formatFromInput = cl.format.empty();
    }
    if (!job.formatFromInput) job.format = OutputFormat(job.output, cl.format);
    jobs.push_back(job);
    return jobs;
}

VipsFailOn FailOnLevel(const std::string& level) {
    if (level == "none") return VIPS_FAIL_ON_NONE;
    if (level == "truncated") return VIPS_FAIL_ON_TRUNCATED;
    if (level == "error") return VIPS_FAIL_ON_ERROR;
    return VIPS_FAIL_ON_WARNING;
}

int Run(const CommandLine& cl) {
    if (cl.info) {
        auto plugin = LoadFilterPlugin(ResolvePluginPath(cl.plugin));
        std::fputs(DescribePlugin(*plugin).c_str(), stdout);
        return kDone;
    }
    std::vector<Job> jobs = PlanJobs(cl);
    if (cl.quality >= 0) {
        bool any = false;
        for (const auto& job : jobs) any = any || job.formatFromInput || Traits(job.format).takesQuality;
        if (!any)
            Report("warning: --quality applies only to JPEG and WebP output (and HEIF, AVIF, JPEG XL, JPEG 2000 "
                   "and TIFF)");
    }
    if (cl.compression >= 0) {
        bool any = false;
        for (const auto& job : jobs) any = any || job.formatFromInput || Traits(job.format).takesCompression;
        if (!any) Report("warning: --compression applies only to PNG output");
    }

    Parameters parameters;
    if (!cl.settings.empty()) ReadSettingsFile(cl.settings, parameters);
    // The command line has the last word over a settings file.
    if (cl.hue) parameters.hue = *cl.hue;
    if (cl.saturation) parameters.saturation = *cl.saturation;
    if (cl.value) parameters.value = *cl.value;

    auto plugin = LoadFilterPlugin(ResolvePluginPath(cl.plugin));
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

    RunSettings settings;
    settings.plugin = plugin.get();
    settings.mask = cl.mask;
    settings.open.maxPixels = cl.maxPixels;
    settings.open.failOn = FailOnLevel(cl.failOn);
    settings.write = {cl.quality, cl.compression, cl.strip};
    settings.multiCore = !cl.singleThread;
    settings.inMemory = cl.inMemory;
    settings.timing = cl.timing;
    const bool progressBar = !cl.quiet && isatty(STDERR_FILENO);

    // Each file's pipeline gets its share of the processors.
    if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
        const int files = ConcurrentFiles(jobs.size(), cl.singleThread);
        vips_concurrency_set(cl.singleThread ? 1 : std::max(1, vips_concurrency_get() / files));
    }

    std::size_t first = 0;
    int status = kDone;
    std::atomic<std::size_t> written{0};
    try {
        if (cl.dialog) {
            // The dialog chooses once, on the first input; the others get the same settings.
            settings.progressBar = progressBar;
            std::atomic<std::int64_t> done{0};
            first = 1;
            try {
                ProcessFile(jobs[0], settings, parameters, true, done, [](std::int64_t) {});
                written.fetch_add(1);
            } catch (const Failure& failure) {
                if (failure.status() != kFailed) throw;
                Report(failure.what());
                status = kFailed;
            }
        } else {
            SettleParameters(*plugin, plugin->path, 1, parameters);
        }
        if (!cl.saveSettings.empty()) WriteSettingsFile(cl.saveSettings, parameters);

        const std::vector<Job> rest(jobs.begin() + static_cast<std::ptrdiff_t>(first), jobs.end());
        settings.progressBar = progressBar && rest.size() == 1;
        if (!rest.empty() && ProcessBatch(rest, settings, parameters, progressBar, written) != kDone)
            status = kFailed;
    } catch (const Failure& failure) {
        // What was written stays: the line says how much of the run that is.
        if (failure.status() != kInterrupted || written.load() == 0) throw;
        throw Failure(kInterrupted, "interrupted: " + std::to_string(written.load()) + " of " +
                                        std::to_string(jobs.size()) + " written");
    }
    return status;
}

}  // namespace
}  // namespace hsvadjust

int main(int argc, char** argv) {
    using namespace hsvadjust;
    InstallInterruptHandler();
    if (VIPS_INIT(argv[0]) != 0) {
        std::fputs("hsvadjust: cannot start libvips\n", stderr);
        return kFailed;
    }
    // Each image passes once: nothing is worth keeping for a second use.
    vips_cache_set_max(0);
    InstallVipsWarningHandler();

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
    app.add_option("--format", cl.format, "output format (jpg, png, webp, tiff, gif, heic, avif, jxl, jp2, ppm, bmp)")
        ->type_name("EXT");
    app.add_option("--quality", cl.quality, "quality of lossy output, 0 to 100 (default: like the input, see README)")
        ->check(CLI::Range(0, 100));
    app.add_option("--compression", cl.compression, "PNG compression level, 0 to 9 (default 6)")
        ->check(CLI::Range(0, 9));
    app.add_flag("--strip", cl.strip, "drop EXIF, XMP, IPTC and the ICC profile (orientation and colours applied)");
    app.add_option("--max-pixels", cl.maxPixels, "refuse images of more pixels than N (default 2^30)")
        ->type_name("N")
        ->check(CLI::PositiveNumber);
    app.add_option("--fail-on", cl.failOn, "refuse damaged input from this level: none, truncated, error (default), warning")
        ->check(CLI::IsMember({"none", "truncated", "error", "warning"}));
    app.add_option("--plugin", cl.plugin, "the filter plug-in (default: $HSVFILTER_PLUGIN, else beside hsvadjust, else the installed one)")
        ->type_name("PATH");
    app.add_flag("--single-thread", cl.singleThread, "run on one thread");
    app.add_flag("--dialog", cl.dialog, "choose the settings in the filter's dialog");
    app.add_flag("--in-memory", cl.inMemory, "hand the filter each whole image at once instead of strip by strip");
    app.add_flag("--info", cl.info, "print the filter's identity and supported formats");
    app.add_flag("-q,--quiet", cl.quiet, "no progress bar");
    app.add_flag("--timing", cl.timing, "print the time spent on each image");

    int status;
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
        status = Run(cl);
    } catch (const Failure& failure) {
        if (failure.status() == kInterrupted && *failure.what() == '\0') {
            std::fputs("hsvadjust: interrupted, nothing written\n", stderr);
        } else if (*failure.what() != '\0') {
            std::fputs(("hsvadjust: " + std::string(failure.what()) + "\n").c_str(), stderr);
        }
        status = failure.status();
    } catch (const std::bad_alloc&) {
        std::fputs("hsvadjust: out of memory\n", stderr);
        status = kFailed;
    } catch (const std::exception& e) {
        std::fputs(("hsvadjust: " + std::string(e.what()) + "\n").c_str(), stderr);
        status = kFailed;
    }
    vips_shutdown();
    return status;
}
