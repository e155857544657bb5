#include "pipeline/process_file.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <malloc.h>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "cli/failure.h"
#include "cli/interrupt.h"
#include "cli/progress.h"
#include "codec/jpeg/parallel_jpeg_reader.h"
#include "metadata/metadata.h"
#include "pipeline/filter_pixels.h"
#include "pipeline/image_save.h"
#include "pipeline/pipeline_handover.h"
#include "pipeline/strip_filter.h"
#include "pipeline/vips_errors.h"

namespace hsvadjust {

namespace {

using vips::VImage;

class Stopwatch {
public:
    double Lap() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        return seconds;
    }

private:
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

// An input opened for its job: the pages its output holds, its mask, and its pixels as
// the filter takes them. The warnings are said once the file is written: a file that
// fails gets one line, its failure.
struct OpenedInput {
    SourceImage source;
    FilterPixels pixels;
    std::optional<VImage> mask;
    std::vector<std::string> warnings;
    // A decoder of libvips' own that says it does not read the pixels after it read the
    // header: the file is tried again through ImageMagick.
    bool retryElsewhere = false;
};

// Thrown by FilterWhole where the strip run would report kNotReadByThisDecoder: the
// whole picture is pulled before anything is written, so nothing is left to undo.
struct DecoderDeclined {};

// The mask as one 8-bit grey band over every page of `image`.
VImage OpenMask(const RunSettings& settings, const VImage& image, int pageHeight, ErrorSink& errors) {
    OpenOptions open = settings.open;
    open.allPages = false;
    open.what = "mask";
    const SourceImage mask = OpenImage(settings.mask, open, errors);
    if (mask.image.width() != image.width() || mask.image.height() != pageHeight)
        throw Failure(kFailed, settings.mask + ": mask is " + std::to_string(mask.image.width()) + "x" +
                                   std::to_string(mask.image.height()) + ", the image is " +
                                   std::to_string(image.width()) + "x" + std::to_string(pageHeight));
    VImage grey = ToGrey(mask.image);
    // Every frame of an animation under the same mask.
    if (image.height() != pageHeight) grey = grey.replicate(1, image.height() / pageHeight);
    return grey;
}

// How `job`'s input is opened. `standardInput`: what an earlier attempt read of it, else null.
OpenOptions OpenOptionsFor(const Job& job, const RunSettings& settings, bool throughImageMagick,
                           const std::shared_ptr<const std::vector<std::uint8_t>>& standardInput) {
    OpenOptions open = settings.open;
    if (standardInput) open.input = standardInput;
    // Standard input cannot be read twice: it is read so that it can be turned.
    open.randomAccess = job.input == "-";
    open.imageMagick = throughImageMagick;
    open.allPages = ReadsAllPages(job);
    return open;
}

// The opened input made ready for the filter as `plan` says: opened again for turning,
// its pages cut to those the output holds, its mask, its pixels as the filter takes
// them, and the warnings the plan's choices bring.
OpenedInput ReadyForFilter(const Job& job, const RunSettings& settings, const OutputPlan& plan, OpenOptions open,
                           SourceImage opened, bool throughImageMagick, ErrorSink& errors) {
    const std::string name = DisplayName(job.input);
    OpenedInput in;
    in.source = std::move(opened);
    if (plan.decoderTurned) in.source.image.set(VIPS_META_ORIENTATION, 1);
    if (plan.reopenForTurning) {
        open.randomAccess = true;
        in.source = OpenImage(job.input, open, errors);
    }
    const SourceImage& source = in.source;
    in.retryElsewhere = !throughImageMagick && !source.throughImageMagick;
    for (const auto& type : source.droppedChunks)
        in.warnings.push_back("warning: " + name + ": its " + type + " chunk fails its CRC check and is left out");
    if (!source.metadataWarning.empty()) in.warnings.push_back(source.metadataWarning);
    if (source.pagesDropped && !plan.pagesApart)
        in.warnings.push_back("warning: " + name +
                              ": its pages differ in size or cannot be read as one; only the first is written");
    VImage image = source.image;
    const int pageHeight = source.pages > 1 ? source.pageHeight : image.height();
    // Only the first page was read for such an output: the header tells how many there are.
    const int frames =
        image.get_typeof("n-pages") != 0 && NPagesCountsPictures(source.format)
            ? std::max(source.pages, image.get_int("n-pages"))
            : source.pages;
    if (frames > 1 && !plan.holdsPages)
        in.warnings.push_back("warning: " + name + ": only the first of its " + std::to_string(frames) +
                              " frames is written (the output holds one)");
    if (source.pages > 1 && !plan.holdsPages) {
        image = image.crop(0, 0, image.width(), pageHeight);
        image.remove(VIPS_META_PAGE_HEIGHT);
    }
    if (!settings.mask.empty()) in.mask = OpenMask(settings, image, pageHeight, errors);
    if (Interrupted()) throw Failure(kInterrupted, "");
    in.pixels = ToFilterPixels(image, name + ": cannot read image: ");
    if (in.pixels.depthReduced)
        in.warnings.push_back("warning: " + name + ": more than 8 bits per channel, processed and written at 8 bits");
    return in;
}

// What the job's sink holds, and nothing from libvips' shared buffer: with several files
// in flight, that may be another file's.
std::string SinkText(ErrorSink& errors) { return errors.Empty() ? std::string() : errors.Take(); }

// The adjusted RGB of the whole image, run through the plug-in in one piece.
VImage FilterWhole(const OpenedInput& in, const RunSettings& settings, ErrorSink& errors, Parameters& parameters,
                   bool dialog, const std::shared_ptr<StripRun>& watch) {
    VImage pixels, grey;
    try {
        ScopedErrorSink capture(&errors);
        pixels = WatchDecoder(in.pixels.rgb, watch).copy_memory();
        if (in.mask) grey = WatchDecoder(*in.mask, watch).copy_memory();
    } catch (const vips::VError&) {
        const std::string reason = TakeVipsError(errors);
        if (in.retryElsewhere && IsNotRead(reason)) throw DecoderDeclined{};
        throw Failure(kFailed, ReadRefusal(in.source, reason));
    }
    if (watch->Failed()) {
        const std::string reason = SinkText(errors);
        if (in.retryElsewhere && IsNotRead(reason)) throw DecoderDeclined{};
        throw Failure(kFailed, ReadRefusal(in.source, reason));
    }
    if (Interrupted()) throw Failure(kInterrupted, "");
    auto* data = static_cast<std::uint8_t*>(VIPS_IMAGE_ADDR(pixels.get_image(), 0, 0));
    const std::size_t stride = VIPS_IMAGE_SIZEOF_LINE(pixels.get_image());
    const std::size_t count = static_cast<std::size_t>(pixels.width()) * pixels.height();
    if (stride > static_cast<std::size_t>(INT32_MAX))
        throw Failure(kFailed, in.source.name + ": too large to hand to the filter whole (rows of more than 2 GiB)");
    std::vector<std::uint8_t> plane;
    if (in.mask) {
        plane.resize(static_cast<std::size_t>(PALLIX_MASK_ROW_BYTES(pixels.width())) * pixels.height());
        PackMask(static_cast<const std::uint8_t*>(VIPS_IMAGE_ADDR(grey.get_image(), 0, 0)),
                 VIPS_IMAGE_SIZEOF_LINE(grey.get_image()), pixels.width(), pixels.height(), plane.data());
    }
    SwapRedBlue(data, data, count);
    const Block block{data, pixels.width(), pixels.height(), static_cast<std::int32_t>(stride),
                      in.mask ? plane.data() : nullptr};
    RunWholeImage(*settings.plugin, in.source.name, block, parameters,
                  {dialog, settings.multiCore, settings.progressBar});
    SwapRedBlue(data, data, count);
    return pixels;
}

// The filtered RGB and the alpha: whole, or strip by strip as the saver pulls them (then
// `run` is set). `watch` fails when the decoder fails a region on any thread.
struct Filtered {
    VImage rgb;
    std::optional<VImage> alpha;
    std::shared_ptr<StripRun> run;
    std::shared_ptr<StripRun> watch;
};

Filtered FilterInput(const OpenedInput& in, const RunSettings& settings, ErrorSink& errors, Parameters& parameters,
                     bool dialog) {
    Filtered filtered;
    if (dialog || settings.inMemory) {
        filtered.watch = std::make_shared<StripRun>();
        filtered.watch->errors = &errors;
        filtered.rgb = FilterWhole(in, settings, errors, parameters, dialog, filtered.watch);
    } else {
        filtered.run = std::make_shared<StripRun>();
        filtered.run->plugin = settings.plugin;
        filtered.run->parameters = parameters;
        filtered.run->errors = &errors;
        filtered.watch = filtered.run;
        filtered.rgb = FilterStrips(in.pixels.rgb, in.mask, filtered.run);
    }
    // The alpha comes from the decoder straight to the saver.
    if (in.pixels.alpha) filtered.alpha = WatchDecoder(*in.pixels.alpha, filtered.watch);
    return filtered;
}

// Whether the output's writer may decode, filter and code the input's JPEG bands itself
// (pipeline/image_save.h): known before the input is made ready for the filter, and then
// once its pixels are (`in` set).
bool BandsGoThrough(const SourceImage& source, const RunSettings& settings, const OutputPlan& plan, bool dialog,
                    const OpenedInput* in = nullptr) {
    if (!source.jpegBands || dialog || settings.inMemory || !settings.mask.empty() || plan.reopenForTurning ||
        plan.saver != Saver::kParallelJpeg)
        return false;
    return in == nullptr || (in->pixels.asLoaded && !in->pixels.alpha && !in->mask && in->source.jpegBands &&
                             SavesPixelsAsTheyAre(in->pixels.rgb, plan));
}

// The parallel reader's decoders, for a JPEG whose bands are read through the pipeline.
void StartJpegReader(const SourceImage& source) {
    if (!source.jpegReader) return;
    try {
        source.jpegReader->Start();
    } catch (const std::system_error&) {
        // The first strip starts them, or says why it cannot.
    }
}

// What the veto answers for a region the decoder failed while the saver went on: the
// reason is then in the job's sink.
constexpr const char* kDecoderFailed = "a region of the picture could not be decoded";

// Pulls the pipeline into the output; "" when written, else why not. A picture the
// decoder found damaged while it was pulled is refused before the file takes its name.
std::string WriteOutput(const VImage& out, const OpenedInput& in, const OutputPlan& plan,
                        const RunSettings& settings, ErrorSink& errors, const Filtered& filtered,
                        const JpegBandsThrough* through) {
    const std::shared_ptr<StripRun>& run = filtered.run;
    std::optional<ProgressBar> bar;
    if (run && settings.progressBar)
        bar.emplace(true, [&run] { return run->pixelsDone.load(std::memory_order_relaxed); },
                    static_cast<std::int64_t>(out.width()) * out.height());
    // The decoder's verdict is final before the file takes its name.
    const auto veto = [&]() -> std::string {
        if (filtered.watch->Failed()) return kDecoderFailed;
        std::string damage = DecoderDamage(in.source, errors, settings.open.failOn);
        if (!damage.empty()) filtered.watch->Fail(kFailed, "");
        return damage;
    };
    // What this thread set up is read on the pipeline's threads.
    ReleasePipelineBuffers();
    std::string why = WriteImage(out, plan, errors, veto, through);
    // The pipeline's threads are done with the buffers this thread frees next.
    AcquirePipelineBuffers();
    return why;
}

// How page `page` of a TIFF whose pages differ in size is opened on its own.
OpenOptions PageOptions(const Job& job, const RunSettings& settings, int page,
                        const std::shared_ptr<const std::vector<std::uint8_t>>& input, bool throughImageMagick) {
    OpenOptions open = settings.open;
    open.input = input;
    open.randomAccess = job.input == "-";
    open.allPages = false;
    open.page = page;
    open.imageMagick = throughImageMagick;
    return open;
}

// Whether libvips' own decoder says it does not read page `page`'s pixels. Some kinds
// (tiled pages with a plane per sample) are refused only once pixels are asked for, and
// the pages are written into one file as they come: each is tried on a pixel first.
bool NotReadByLibvips(const Job& job, const RunSettings& settings, int page,
                      const std::shared_ptr<const std::vector<std::uint8_t>>& input, ErrorSink& errors) {
    const SourceImage probe = OpenImage(job.input, PageOptions(job, settings, page, input, false), errors);
    if (probe.throughImageMagick) return false;
    ScopedErrorSink capture(&errors);
    try {
        probe.image.crop(0, 0, 1, 1).copy_memory();
        return false;
    } catch (const vips::VError&) {
        // Damage is told by the page's own open.
        return IsNotRead(TakeVipsError(errors));
    }
}

// Page `page` of a TIFF whose pages differ in size, opened on its own for a TIFF output.
OpenedInput OpenPage(const Job& job, const RunSettings& settings, const OutputPlan& plan, int page,
                     const std::shared_ptr<const std::vector<std::uint8_t>>& input, bool throughImageMagick,
                     ErrorSink& errors) {
    const std::string name = DisplayName(job.input);
    OpenOptions open = PageOptions(job, settings, page, input, throughImageMagick);
    OpenedInput in;
    in.source = OpenImage(job.input, open, errors);
    if (plan.TurnsUpright(Orientation(in.source.image)) && job.input != "-") {
        open.randomAccess = true;
        in.source = OpenImage(job.input, open, errors);
    }
    const VImage& image = in.source.image;
    if (!settings.mask.empty()) in.mask = OpenMask(settings, image, image.height(), errors);
    if (Interrupted()) throw Failure(kInterrupted, "");
    in.pixels = ToFilterPixels(image, name + ": cannot read image: ");
    if (in.pixels.depthReduced)
        in.warnings.push_back("warning: " + name + ": more than 8 bits per channel, processed and written at 8 bits");
    return in;
}

// A TIFF whose pages differ in size into a TIFF: each page opened, filtered and written
// on its own, one after the other, into one file. The dialog, if any, chooses on the
// first page; the others take what it settled.
void WritePagesApart(const Job& job, const OutputPlan& plan, const RunSettings& settings, Parameters& parameters,
                     bool dialog, std::atomic<std::int64_t>& pixelsDone,
                     const std::function<void(std::int64_t, int)>& onOpened, OpenedInput first, ErrorSink& errors) {
    Stopwatch clock;
    const std::string name = first.source.name;
    const std::shared_ptr<const std::vector<std::uint8_t>> input = first.source.memory;
    const std::vector<TiffPageInfo>& pages = plan.pages;
    std::int64_t total = 0;
    for (const auto& page : pages) total += static_cast<std::int64_t>(page.width) * page.height;
    onOpened(total, static_cast<int>(VIPS_IMAGE_SIZEOF_PEL(first.source.image.get_image())));

    std::optional<OpenedInput> current;
    std::optional<Filtered> filtered;
    std::vector<std::string> warnings;
    // Every page's strip run stays for the bar, which reads the current one's count.
    std::vector<std::shared_ptr<StripRun>> runs;
    std::atomic<const StripRun*> running{nullptr};
    std::atomic<std::int64_t> finished{0};
    std::optional<ProgressBar> bar;
    if (settings.progressBar && !(dialog || settings.inMemory))
        bar.emplace(true, [&] {
            const StripRun* run = running.load();
            return finished.load() + (run != nullptr ? run->pixelsDone.load(std::memory_order_relaxed) : 0);
        }, total);
    const auto finishPage = [&] {
        if (!filtered) return;
        const std::int64_t done = filtered->run ? filtered->run->pixelsDone.load()
                                                : static_cast<std::int64_t>(filtered->rgb.width()) * filtered->rgb.height();
        running.store(nullptr);
        finished.fetch_add(done);
        pixelsDone.fetch_add(done);
        for (const auto& warning : current->warnings)
            if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(warning);
    };
    const auto page = [&](int i) -> VImage {
        filtered.reset();
        current.reset();
        // A page libvips' decoder does not read goes through ImageMagick's.
        const bool elsewhere = NotReadByLibvips(job, settings, i, input, errors);
        current.emplace(i == 0 && !elsewhere ? std::move(first)
                                             : OpenPage(job, settings, plan, i, input, elsewhere, errors));
        filtered.emplace(FilterInput(*current, settings, errors, parameters, dialog && i == 0));
        if (filtered->run) {
            runs.push_back(filtered->run);
            running.store(filtered->run.get());
        }
        // What this thread set up is read on the pipeline's threads.
        ReleasePipelineBuffers();
        return PrepareForSave(JoinAlpha(filtered->rgb, filtered->alpha), plan);
    };
    const auto veto = [&]() -> std::string {
        AcquirePipelineBuffers();
        finishPage();
        return filtered->watch->Failed() ? kDecoderFailed : "";
    };
    const std::string why = WriteTiffPages(plan, errors, page, veto);
    AcquirePipelineBuffers();
    if (bar) bar->Stop();
    if (!why.empty()) {
        if (Interrupted() || (filtered && filtered->watch->status() == kInterrupted)) throw Failure(kInterrupted, "");
        if (filtered && filtered->watch->Failed()) {
            if (!filtered->watch->why().empty()) throw Failure(kFailed, name + ": " + filtered->watch->why());
            throw Failure(kFailed, ReadRefusal(current->source, why == kDecoderFailed ? SinkText(errors) : why));
        }
        throw Failure(kFailed, job.output + ": cannot write: " + why);
    }
    for (const auto& warning : warnings) Report(warning);
    if (settings.timing) {
        char line[200];
        std::snprintf(line, sizeof line, "%s: %zu pages opened, filtered and written in %.3f s (%.1f megapixels)",
                      name.c_str(), pages.size(), clock.Lap(), static_cast<double>(total) / 1e6);
        Report(line);
    }
}

enum class Outcome { kWritten, kNotReadByThisDecoder };

Outcome Attempt(Job& job, const RunSettings& settings, Parameters& parameters, bool dialog,
                std::atomic<std::int64_t>& pixelsDone, const std::function<void(std::int64_t, int)>& onOpened,
                bool throughImageMagick, std::shared_ptr<const std::vector<std::uint8_t>>& standardInput) {
    ErrorSink errors;
    Stopwatch clock;
    const std::string name = DisplayName(job.input);
    // Open.
    const OpenOptions open = OpenOptionsFor(job, settings, throughImageMagick, standardInput);
    SourceImage opened = OpenImage(job.input, open, errors);
    // Plan: everything about the output, once; a second attempt keeps the format settled.
    const OutputPlan plan = PlanOutput(job, opened, settings.write);
    job.format = plan.format;
    job.formatFromInput = false;
    if (!BandsGoThrough(opened, settings, plan, dialog)) StartJpegReader(opened);
    OpenedInput in = ReadyForFilter(job, settings, plan, open, std::move(opened), throughImageMagick, errors);
    standardInput = in.source.standardInput;
    if (plan.pagesApart) {
        WritePagesApart(job, plan, settings, parameters, dialog, pixelsDone, onOpened, std::move(in), errors);
        return Outcome::kWritten;
    }
    onOpened(static_cast<std::int64_t>(in.source.image.width()) * in.source.image.height(),
             static_cast<int>(VIPS_IMAGE_SIZEOF_PEL(in.source.image.get_image())));
    const double openSeconds = clock.Lap();

    Filtered filtered;
    try {
        filtered = FilterInput(in, settings, errors, parameters, dialog);
    } catch (const DecoderDeclined&) {
        return Outcome::kNotReadByThisDecoder;
    }
    if (settings.onStrips && filtered.run) settings.onStrips(filtered.run);
    const double filterSeconds = clock.Lap();
    // Write.
    std::optional<JpegBandsThrough> through;
    if (filtered.run && BandsGoThrough(in.source, settings, plan, dialog, &in))
        through = JpegBandsThrough{in.source.jpegBands, filtered.run};
    else if (BandsGoThrough(in.source, settings, plan, dialog))
        StartJpegReader(in.source);
    const VImage out = PrepareForSave(JoinAlpha(filtered.rgb, filtered.alpha), plan);
    const std::string why = WriteOutput(out, in, plan, settings, errors, filtered, through ? &*through : nullptr);

    const std::shared_ptr<StripRun>& run = filtered.run;
    const StripRun& watch = *filtered.watch;
    pixelsDone.fetch_add(run ? run->pixelsDone.load() : static_cast<std::int64_t>(out.width()) * out.height());
    if (!why.empty() || watch.Failed()) {
        if (Interrupted() || watch.status() == kInterrupted) throw Failure(kInterrupted, "");
        if (watch.Failed()) {
            if (!watch.why().empty()) throw Failure(kFailed, name + ": " + watch.why());
            // A writer left without rows says only that it failed: no reason for the input.
            const bool writerFallback = why.ends_with(" writer failed") || why == "the saver failed";
            const std::string reason = why == kDecoderFailed ? SinkText(errors) : writerFallback ? "" : why;
            if (IsNotRead(reason) && in.retryElsewhere) return Outcome::kNotReadByThisDecoder;
            throw Failure(kFailed, ReadRefusal(in.source, reason));
        }
        throw Failure(kFailed, job.output + ": cannot write: " + why);
    }
    for (const auto& warning : in.warnings) Report(warning);
    if (settings.timing) {
        char line[200];
        std::snprintf(line, sizeof line, "%s: open %.3f s, filter and write %.3f s (%.1f megapixels)", name.c_str(),
                      openSeconds, filterSeconds + clock.Lap(),
                      static_cast<double>(out.width()) * out.height() / 1e6);
        Report(line);
    }
    return Outcome::kWritten;
}

}  // namespace

void ProcessFile(const Job& job, const RunSettings& settings, Parameters& parameters, bool dialog,
                 std::atomic<std::int64_t>& pixelsDone, const std::function<void(std::int64_t, int)>& onOpened) {
    // The strips' and bands' buffers are freed and made again on every thread; kept in the
    // heap (not given back to the kernel, nor mapped apart), they come back without a
    // fresh page, which costs a trap each on a virtual machine.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    // libvips' own decoder first; ImageMagick for a file whose header it read but not its
    // pixels. The file counts once for the batch's progress; the output format the first
    // attempt settled holds for the second.
    // Standard input is read once, by the first.
    Job settled = job;
    std::shared_ptr<const std::vector<std::uint8_t>> standardInput;
    if (settings.throughImageMagick) {
        Attempt(settled, settings, parameters, dialog, pixelsDone, onOpened, true, standardInput);
        return;
    }
    if (Attempt(settled, settings, parameters, dialog, pixelsDone, onOpened, false, standardInput) ==
        Outcome::kWritten)
        return;
    Attempt(settled, settings, parameters, dialog, pixelsDone, [](std::int64_t, int) {}, true, standardInput);
}

}  // namespace hsvadjust
