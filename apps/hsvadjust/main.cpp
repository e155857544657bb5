// hsvadjust: adjusts hue, saturation and value of image files with the hsvfilter plug-in.
//
//   hsvadjust INPUT OUTPUT [--hue N] [--saturation N] [--value N] [options]
//   hsvadjust INPUT... --out-dir DIR [options]
//   hsvadjust --info
//
// Exit status: 0 done, 1 failure, 2 usage error, 3 cancelled in the dialog,
// 128 + the signal's number when a signal ends the run. Every error is one line on
// standard error.
#include <sys/stat.h>
#include <unistd.h>
#include <vips/vips8>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "batch/batch.h"
#include "batch/child_pool.h"
#include "cli/failure.h"
#include "cli/interrupt.h"
#include "formats/formats.h"
#include "formats/vips_modules.h"
#include "metadata/exiv2_metadata.h"
#include "output/atomic_file.h"
#include "pipeline/host_run.h"
#include "pipeline/process_file.h"
#include "pipeline/settings_file.h"
#include "pipeline/vips_errors.h"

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
    std::uint64_t memoryLimitMiB = 0;  // 0: the default
    int stallSeconds = 60;
    bool singleThread = false, dialog = false, info = false, quiet = false, timing = false, strip = false,
         inMemory = false;
    bool noClobber = false;
    bool inPlace = false;  // outputs may replace inputs; without --out-dir each input its own output
};

std::vector<Job> PlanJobs(const CommandLine& cl) {
    std::vector<Job> jobs;
    if (!cl.outDir.empty() || cl.inPlace) {
        // --in-place alone: each input is written into its own folder.
        const std::string option = cl.outDir.empty() ? "--in-place" : "--out-dir";
        if (cl.files.empty()) throw Failure(kUsage, option + ": no input files given");
        if (!cl.format.empty()) OutputFormat("", cl.format);
        std::set<std::string> names;
        for (const auto& input : cl.files) {
            if (input == "-") throw Failure(kUsage, option + ": standard input has no name to write under");
            std::filesystem::path name = std::filesystem::path(input).filename();
            if (!cl.format.empty()) name.replace_extension(cl.format);
            const std::filesystem::path output =
                (cl.outDir.empty() ? std::filesystem::path(input).parent_path() : std::filesystem::path(cl.outDir)) /
                name;
            if (!names.insert(cl.outDir.empty() ? output.lexically_normal().string() : name.string()).second)
                throw Failure(kUsage, option + ": two inputs would both be written as " +
                                          (cl.outDir.empty() ? output.string() : name.string()));
            Job job;
            job.input = input;
            job.output = output.string();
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

// An output that is one of the inputs, by whatever name, is replaced only when asked for
// (--in-place); one that --no-clobber leaves alone replaces nothing.
void RefuseReplacingInputs(const std::vector<Job>& jobs, const CommandLine& cl) {
    if (cl.inPlace || cl.noClobber) return;
    std::map<std::pair<dev_t, ino_t>, std::string> inputs;
    for (const auto& job : jobs) {
        struct stat info {};
        if (job.input != "-" && stat(job.input.c_str(), &info) == 0 && S_ISREG(info.st_mode))
            inputs.emplace(std::pair(info.st_dev, info.st_ino), job.input);
    }
    for (const auto& job : jobs) {
        struct stat info {};
        if (job.output == "-" || stat(job.output.c_str(), &info) != 0) continue;
        const auto input = inputs.find({info.st_dev, info.st_ino});
        if (input != inputs.end())
            throw Failure(kUsage, job.output + " would replace the inputs" +
                                      (input->second != job.output ? " (it is " + input->second + ")" : "") +
                                      ": give --in-place to allow it");
    }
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
    RefuseReplacingInputs(jobs, cl);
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
    for (const auto& job : jobs) CheckOutput(job.output, cl.noClobber);
    // libvips' modules once here, for every child, unless no file needs them: then a child
    // that finds it needs one after all loads them itself.
    const auto jpegToJpeg = [](const Job& job) {
        return job.input != "-" && (job.formatFromInput || job.format == Format::kJpeg) &&
               FileStartsAsJpeg(job.input.c_str());
    };
    if (!cl.mask.empty() || !std::all_of(jobs.begin(), jobs.end(), jpegToJpeg)) LoadVipsModules();

    RunSettings settings;
    settings.plugin = plugin.get();
    settings.mask = cl.mask;
    settings.open.maxPixels = cl.maxPixels;
    settings.open.failOn = FailOnLevel(cl.failOn);
    settings.write = {cl.quality, cl.compression, cl.strip};
    settings.write.noClobber = cl.noClobber;
    settings.multiCore = !cl.singleThread;
    settings.inMemory = cl.inMemory;
    settings.timing = cl.timing;
    const bool progressBar = !cl.quiet && isatty(STDERR_FILENO);

    // Each file's pipeline gets its share of the processors.
    if (std::getenv("VIPS_CONCURRENCY") == nullptr) {
        const int files = ConcurrentFiles(jobs.size(), cl.singleThread);
        vips_concurrency_set(cl.singleThread ? 1 : std::max(1, vips_concurrency_get() / files));
    }

    const int files = ConcurrentFiles(jobs.size() - (cl.dialog ? 1 : 0), cl.singleThread);
    ChildLimits limits;
    limits.memoryBytes = (cl.memoryLimitMiB != 0 ? cl.memoryLimitMiB : DefaultMemoryLimitMiB(files)) << 20;
    limits.boundByDeclared = cl.memoryLimitMiB == 0;
    limits.stallSeconds = cl.stallSeconds;
    // Made before the children, removed after them.
    const ScratchFolder scratch;
    // Forked now, while this process has one thread: before the dialog and any bar.
    std::optional<ChildPool> pool;
    if (jobs.size() > (cl.dialog ? 1u : 0u)) pool.emplace(jobs, settings, limits);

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
                ProcessFile(jobs[0], settings, parameters, true, done, [](std::int64_t, int) {});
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

        if (pool && pool->Run(first, parameters, progressBar, files, written) != kDone) status = kFailed;
    } catch (const Failure& failure) {
        // What was written stays: the line says how much of the run that is.
        if (failure.status() != kInterrupted || written.load() == 0) throw;
        throw Failure(kInterrupted, "interrupted: " + std::to_string(written.load()) + " of " +
                                        std::to_string(jobs.size()) + " written");
    }
    return status;
}


// ---- The command line ----

// One line for a usage error, always pointing at --help.
std::string UsageLine(std::string sentence) {
    for (auto& c : sentence)
        if (c == '\n') c = ' ';
    while (!sentence.empty() && (sentence.back() == ' ' || sentence.back() == '.')) sentence.pop_back();
    const std::string_view hint = " (see --help)";
    if (!sentence.ends_with(hint)) sentence += hint;
    return "hsvadjust: " + sentence + "\n";
}

// Numbers are decimal whatever their leading zeros ("010" is ten, as in a settings file).
// Signs, fractions, exponents and hexadecimal are refused; a number too long for 64 bits
// reads as the largest one, which every range refuses or, for --max-pixels, means no limit.
std::optional<std::uint64_t> Decimal(const std::string& text) {
    if (text.empty()) return std::nullopt;
    std::uint64_t number = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        number = number > (UINT64_MAX - digit) / 10 ? UINT64_MAX : number * 10 + digit;
    }
    return number;
}

std::string Quoted(const std::string& text) { return "'" + text + "'"; }

std::int32_t WholeNumber(const std::string& option, const std::string& text, std::int32_t lowest,
                         std::int32_t highest) {
    const auto number = Decimal(text);
    if (!number || *number < static_cast<std::uint64_t>(lowest) || *number > static_cast<std::uint64_t>(highest))
        throw Failure(kUsage, option + " takes a whole number from " + std::to_string(lowest) + " to " +
                                  std::to_string(highest) + ", not " + Quoted(text));
    return static_cast<std::int32_t>(*number);
}

// What CLI11 collects: every value as typed, converted by the functions above.
struct TypedValues {
    std::string hue, saturation, value, quality, compression, maxPixels, failOn, memoryLimit, stallTimeout;
};

void Convert(const CLI::App& app, const TypedValues& typed, CommandLine& cl) {
    const auto given = [&](const char* name) { return app.count(name) > 0; };
    if (given("--hue")) cl.hue = WholeNumber("--hue", typed.hue, kHueRange.lowest, kHueRange.highest);
    if (given("--saturation"))
        cl.saturation = WholeNumber("--saturation", typed.saturation, kSaturationRange.lowest, kSaturationRange.highest);
    if (given("--value")) cl.value = WholeNumber("--value", typed.value, kValueRange.lowest, kValueRange.highest);
    if (given("--quality")) cl.quality = WholeNumber("--quality", typed.quality, 0, 100);
    if (given("--compression")) cl.compression = WholeNumber("--compression", typed.compression, 0, 9);
    if (given("--max-pixels")) {
        const auto number = Decimal(typed.maxPixels);
        if (!number || *number == 0)
            throw Failure(kUsage, "--max-pixels takes a whole number of 1 or more, not " + Quoted(typed.maxPixels));
        cl.maxPixels = *number;
    }
    if (given("--memory-limit")) {
        const auto number = Decimal(typed.memoryLimit);
        if (!number || *number == 0 || *number > (UINT64_MAX >> 20))
            throw Failure(kUsage, "--memory-limit takes a whole number of MiB, 1 or more, not " +
                                      Quoted(typed.memoryLimit));
        cl.memoryLimitMiB = *number;
    }
    if (given("--stall-timeout"))
        cl.stallSeconds = WholeNumber("--stall-timeout", typed.stallTimeout, 0, 86400);
    if (given("--fail-on")) {
        static const std::set<std::string> levels = {"none", "truncated", "error", "warning"};
        if (levels.count(typed.failOn) == 0)
            throw Failure(kUsage, "--fail-on takes none, truncated, error or warning, not " + Quoted(typed.failOn));
        cl.failOn = typed.failOn;
    }
}

// The usage lines (GNU style, which help2man turns into the man page's synopsis) and what
// the forms mean, in place of CLI11's own usage line and positional list.
class HelpFormatter : public CLI::Formatter {
public:
    std::string make_description(const CLI::App*) const override { return {}; }
    std::string make_positionals(const CLI::App*) const override { return {}; }
    std::string make_usage(const CLI::App* app, std::string) const override {
        return "Usage: hsvadjust [OPTIONS] INPUT OUTPUT\n"
               "  or:  hsvadjust [OPTIONS] --out-dir DIR INPUT...\n"
               "  or:  hsvadjust [OPTIONS] --in-place INPUT...\n"
               "  or:  hsvadjust --info [--plugin PATH]\n\n" +
               app->get_description() + "\n";
    }
};

// The message for CLI11's own refusals, one sentence each. CLI11 names the option in its
// text ("--hue: 1 required TEXT missing", "Could not convert: --strip = maybe").
std::string ParseErrorSentence(const CLI::ParseError& error, const CLI::App& app) {
    const std::string what = error.what();
    const CLI::Option* option = nullptr;
    std::string name;
    for (std::size_t at = what.find('-'); at != std::string::npos && option == nullptr; at = what.find(" -", at + 1)) {
        if (what[at] == ' ') ++at;
        name = what.substr(at, what.find_first_of(" :=", at) - at);
        option = app.get_option_no_throw(name);
    }
    if (option != nullptr && option->get_expected_max() == 0) return name + " takes no value";
    if (option != nullptr && dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr)
        return name + " needs a value";
    return what;
}

// Fills `cl`; returns the exit status when the run ends here (help, version, a usage error),
// else -1.
int ParseCommandLine(int argc, char** argv, CommandLine& cl) {
    TypedValues typed;
    CLI::App app{"Adjusts the hue, saturation and value of images with the hsvfilter plug-in. OUTPUT is replaced\n"
                 "if it exists; with --out-dir each INPUT is written into DIR under its own name, replacing a\n"
                 "file of that name. An output that is one of the inputs is refused unless --in-place is given.\n"
                 "'-' as INPUT is standard input, as OUTPUT standard output; '--' ends the options.",
                 "hsvadjust"};
    app.formatter(std::make_shared<HelpFormatter>());
    app.get_formatter()->column_width(26);
    app.footer("Exit status: 0 done, 1 failure, 2 usage error, 3 cancelled in the dialog, 128 + the signal's\n"
               "number when a signal ends the run (130 for Ctrl-C).");
    // Options the user did not mean are reported by ourselves, in a sentence.
    app.allow_extras();
    app.set_help_flag("-h,--help", "show this help and exit");
    app.set_version_flag("-V,--version", std::string("hsvadjust ") + HSVADJUST_VERSION, "show the version and exit");
    app.add_option("files", cl.files, "INPUT OUTPUT, or the inputs with --out-dir")->type_name("FILE");

    // As getopt tools do, a repeated option's last value wins.
    const auto last = [](CLI::Option* option) { return option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast); };
    last(app.add_option("--hue", typed.hue, "hue shift in degrees, 0 to 360 (180: unchanged)"))->type_name("DEGREES");
    last(app.add_option("--saturation", typed.saturation, "saturation, 0 to 1000 (500: unchanged)"))->type_name("N");
    last(app.add_option("--value", typed.value, "value (brightness), 0 to 1000 (500: unchanged)"))->type_name("N");
    last(app.add_option("--mask", cl.mask, "adjust only where this image's grey level is 128 or more"))
        ->type_name("FILE");
    last(app.add_option("--settings", cl.settings, "read Hue, Saturation and Value from a settings file"))
        ->type_name("FILE");
    last(app.add_option("--save-settings", cl.saveSettings, "write the settings used to a settings file"))
        ->type_name("FILE");
    last(app.add_option("--out-dir", cl.outDir, "write each input into DIR under its own name"))->type_name("DIR");
    last(app.add_flag("--in-place", cl.inPlace,
                      "let outputs replace their inputs; without --out-dir, write each input over itself"));
    last(app.add_option("--format", cl.format,
                        "output format: jpg, png, webp, tif, gif, heic, avif, jxl, jp2, ppm or bmp"))
        ->type_name("EXT");
    last(app.add_option("--quality", typed.quality,
                        "quality of lossy output, 0 to 100 (default: into JPEG an input JPEG's own, else 90; "
                        "90 for WebP, HEIF, AVIF, JPEG XL, JPEG 2000 and a JPEG- or WebP-compressed TIFF)"))
        ->type_name("N");
    last(app.add_option("--compression", typed.compression, "PNG compression level, 0 to 9 (default 6)"))
        ->type_name("N");
    last(app.add_flag("--strip", cl.strip, "drop EXIF, XMP, IPTC and the ICC profile (orientation and colours applied)"));
    last(app.add_option("--max-pixels", typed.maxPixels, "refuse images of more pixels than N (default 2^30)"))
        ->type_name("N");
    last(app.add_option("--fail-on", typed.failOn,
                        "refuse damaged input from this level: none, truncated, error (default), warning"))
        ->type_name("LEVEL");
    last(app.add_option("--memory-limit", typed.memoryLimit,
                        "memory each file may use, in MiB (default: 32 times what its header declares and 512 more, "
                        "within the machine's memory per file run at once)"))
        ->type_name("MIB");
    last(app.add_option("--stall-timeout", typed.stallTimeout,
                        "give up a file whose decoding makes no progress for this many seconds (default 60, 0: never)"))
        ->type_name("SECONDS");
    last(app.add_option("--plugin", cl.plugin,
                        "the filter plug-in (default: $HSVFILTER_PLUGIN, else beside hsvadjust, else the installed one)"))
        ->type_name("PATH");
    last(app.add_flag("-n,--no-clobber", cl.noClobber, "leave an existing output file as it is (that input is skipped)"));
    last(app.add_flag("--single-thread", cl.singleThread, "run on one thread"));
    last(app.add_flag("--dialog", cl.dialog, "choose the settings in the filter's dialog"));
    last(app.add_flag("--in-memory", cl.inMemory, "hand the filter each whole image at once instead of strip by strip"));
    last(app.add_flag("--info", cl.info, "print the filter's identity and supported formats"));
    last(app.add_flag("-q,--quiet", cl.quiet, "no progress bar"));
    last(app.add_flag("--timing", cl.timing, "print the time spent on each image"));

    try {
        app.parse(argc, argv);
        // CLI11 hands back the "--" that ended the options among the extras.
        std::vector<std::string> extras = app.remaining();
        if (const auto mark = std::find(extras.begin(), extras.end(), "--"); mark != extras.end()) extras.erase(mark);
        if (!extras.empty()) {
            const std::string& word = extras.front();
            std::error_code error;
            if (std::filesystem::exists(word, error) || std::filesystem::path(word).has_extension())
                throw Failure(kUsage, "unknown option " + word + ": a file whose name starts with '-' is written ./" +
                                          word + ", or after --");
            throw Failure(kUsage, "unknown option " + word);
        }
        Convert(app, typed, cl);
    } catch (const CLI::Success& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        std::fputs(UsageLine(ParseErrorSentence(e, app)).c_str(), stderr);
        return kUsage;
    } catch (const Failure& failure) {
        std::fputs(UsageLine(failure.what()).c_str(), stderr);
        return kUsage;
    }
    return -1;
}

}  // namespace
}  // namespace hsvadjust

int main(int argc, char** argv) {
    using namespace hsvadjust;
    InstallInterruptHandler();
    if (StartVipsWithoutModules(argv[0]) != 0) {
        std::fputs("hsvadjust: cannot start libvips\n", stderr);
        return kFailed;
    }
    // Each image passes once: nothing is worth keeping for a second use.
    vips_cache_set_max(0);
    InstallVipsWarningHandler();
    StartExiv2();

    CommandLine cl;
    int status = ParseCommandLine(argc, argv, cl);
    if (status >= 0) {
        vips_shutdown();
        return status;
    }

    try {
        status = Run(cl);
    } catch (const Failure& failure) {
        if (failure.status() == kInterrupted && *failure.what() == '\0') {
            std::fputs("hsvadjust: interrupted, nothing written\n", stderr);
        } else if (failure.status() == kUsage) {
            std::fputs(UsageLine(failure.what()).c_str(), stderr);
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
    // Whichever way the run stopped, a signal decides the status.
    if (ExitSignal() != 0) status = 128 + ExitSignal();
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The sanitizers' checks at exit are the developer's.
    vips_shutdown();
    return status;
#else
    // Every file is written and renamed, or removed: libvips' shutdown and the libraries'
    // destructors change nothing any more, and cost a millisecond of every run.
    std::fflush(nullptr);
    _exit(status);
#endif
}
