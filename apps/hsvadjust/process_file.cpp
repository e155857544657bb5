#include "process_file.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "failure.h"
#include "image_load.h"
#include "interrupt.h"
#include "filter_pixels.h"
#include "progress.h"
#include "strip_filter.h"
#include "pipeline_handover.h"
#include "vips_errors.h"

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

int Orientation(const VImage& image) {
    return image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
}

bool IsSrgbProfile(const VImage& image) {
    const void* data = nullptr;
    size_t length = 0;
    if (vips_image_get_blob(image.get_image(), VIPS_META_ICC_NAME, &data, &length) != 0) return false;
    const std::string text(static_cast<const char*>(data), length);
    return text.find("sRGB") != std::string::npos;
}

// An EXIF block with no entries, for a PNG whose orientation has no EXIF to live in:
// libvips writes the orientation into it.
void AddEmptyExif(VImage& image) {
    static const std::uint8_t kEmpty[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, kEmpty, sizeof kEmpty);
}

// A PNG text key as PNG writers accept it: 1 to 79 printable characters, no space at
// either end or twice in a row.
bool IsPngTextKey(const std::string& key) {
    if (key.empty() || key.size() > 79 || key.front() == ' ' || key.back() == ' ') return false;
    for (std::size_t i = 0; i < key.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(key[i]);
        if (c < 32 || c == 127 || (c == ' ' && i > 0 && key[i - 1] == ' ')) return false;
    }
    return true;
}

// Fields that describe how the input was coded, not the picture: a saver would take
// them as wishes (an 8-bit palette, a palette to reuse) for colours that have changed.
// Text a damaged PNG carried under a key no writer accepts goes too.
void DropCodingFields(VImage& image) {
    std::vector<std::string> names;
    vips_image_map(
        image.get_image(),
        [](VipsImage*, const char* name, GValue*, void* a) -> void* {
            const std::string field(name);
            static const std::string kComment = "png-comment-";
            if (field.rfind(kComment, 0) == 0) {
                // "png-comment-<n>-<key>"
                const std::size_t dash = field.find('-', kComment.size());
                if (dash == std::string::npos || !IsPngTextKey(field.substr(dash + 1)))
                    static_cast<std::vector<std::string>*>(a)->push_back(field);
            }
            return nullptr;
        },
        &names);
    for (const char* name : {"palette-bit-depth", "bits-per-sample", "gif-palette", "heif-primary", "heif-compression",
                             "heif-bitdepth", "jpeg-multiscan", "jpeg-chroma-subsample"})
        names.emplace_back(name);
    for (const auto& name : names)
        if (image.get_typeof(name.c_str()) != 0) image.remove(name.c_str());
}

// The adjusted RGB of the whole image, run through the plug-in in one piece.
VImage FilterWhole(const VImage& rgb, const std::optional<VImage>& mask, const RunSettings& settings,
                   const SourceImage& source, ErrorSink& errors, Parameters& parameters, bool dialog) {
    VImage pixels, grey;
    try {
        ScopedErrorSink capture(&errors);
        pixels = rgb.copy_memory();
        if (mask) grey = mask->copy_memory();
    } catch (const vips::VError&) {
        throw Failure(kFailed, ReadRefusal(source, TakeVipsError(errors)));
    }
    if (Interrupted()) throw Failure(kInterrupted, "");
    auto* data = static_cast<std::uint8_t*>(VIPS_IMAGE_ADDR(pixels.get_image(), 0, 0));
    const std::size_t stride = VIPS_IMAGE_SIZEOF_LINE(pixels.get_image());
    const std::size_t count = static_cast<std::size_t>(pixels.width()) * pixels.height();
    if (stride > static_cast<std::size_t>(INT32_MAX))
        throw Failure(kFailed, source.name + ": too large to hand to the filter whole (rows of more than 2 GiB)");
    std::vector<std::uint8_t> plane;
    if (mask) {
        plane.resize(static_cast<std::size_t>(PALLIX_MASK_ROW_BYTES(pixels.width())) * pixels.height());
        PackMask(static_cast<const std::uint8_t*>(VIPS_IMAGE_ADDR(grey.get_image(), 0, 0)),
                 VIPS_IMAGE_SIZEOF_LINE(grey.get_image()), pixels.width(), pixels.height(), plane.data());
    }
    SwapRedBlue(data, data, count);
    const Block block{data, pixels.width(), pixels.height(), static_cast<std::int32_t>(stride),
                      mask ? plane.data() : nullptr};
    RunWholeImage(*settings.plugin, source.name, block, parameters,
                  {dialog, settings.multiCore, settings.progressBar});
    SwapRedBlue(data, data, count);
    return pixels;
}

std::mutex reportMutex;

}  // namespace

void Report(const std::string& line) {
    const std::string text = "hsvadjust: " + line + "\n";
    std::lock_guard lock(reportMutex);
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// A decoder that reads the header but not the pixels: the file is tried once more through
// ImageMagick.
struct TryImageMagick {};

void Attempt(const Job& job, const RunSettings& settings, Parameters& parameters, bool dialog,
             std::atomic<std::int64_t>& pixelsDone, const std::function<void(std::int64_t)>& onOpened,
             bool throughImageMagick) {
    ErrorSink errors;
    // Said once the file is written: a file that fails gets one line, its failure.
    std::vector<std::string> warnings;
    Stopwatch clock;
    const std::string name = DisplayName(job.input);
    const bool holdsPages = FormatHoldsPages(job.format);

    OpenOptions open;
    open.maxPixels = settings.maxPixels;
    open.failOn = settings.failOn;
    // Standard input cannot be read twice: it is read so that it can be turned.
    open.randomAccess = job.input == "-";
    open.imageMagick = throughImageMagick;
    open.allPages = holdsPages;
    SourceImage source = OpenImage(job.input, open, errors);
    // The loader of a HEIF applies the file's rotation itself; its EXIF tag must not
    // turn the picture a second time.
    if (source.loader.rfind("heifload", 0) == 0) source.image.set(VIPS_META_ORIENTATION, 1);
    const int orientation = Orientation(source.image);
    const bool turn = orientation > 1 && orientation <= 8 && (settings.strip || !FormatHoldsOrientation(job.format));
    if (turn && job.input != "-") {
        // Turning reads rows out of order: the decoder must allow it.
        open.randomAccess = true;
        source = OpenImage(job.input, open, errors);
    }
    onOpened(static_cast<std::int64_t>(source.image.width()) * source.image.height());

    if (source.pagesDropped)
        warnings.push_back("warning: " + name + ": its pages differ in size or cannot be read as one; only the first is written");
    VImage image = source.image;
    const int pageHeight = source.pages > 1 ? source.pageHeight : image.height();
    if (source.pages > 1 && !holdsPages) {
        warnings.push_back("warning: " + name + ": only the first of its " + std::to_string(source.pages) +
               " frames is written (the output holds one)");
        image = image.crop(0, 0, image.width(), pageHeight);
        image.remove(VIPS_META_PAGE_HEIGHT);
    }

    std::optional<VImage> mask;
    if (!settings.mask.empty()) {
        OpenOptions maskOpen;
        maskOpen.maxPixels = settings.maxPixels;
        maskOpen.failOn = settings.failOn;
        maskOpen.allPages = false;
        maskOpen.what = "mask";
        SourceImage maskSource = OpenImage(settings.mask, maskOpen, errors);
        if (maskSource.image.width() != image.width() || maskSource.image.height() != pageHeight)
            throw Failure(kFailed, settings.mask + ": mask is " + std::to_string(maskSource.image.width()) + "x" +
                                       std::to_string(maskSource.image.height()) + ", the image is " +
                                       std::to_string(image.width()) + "x" + std::to_string(pageHeight));
        VImage grey = ToGrey(maskSource.image);
        // Every frame of an animation under the same mask.
        if (image.height() != pageHeight) grey = grey.replicate(1, image.height() / pageHeight);
        mask = grey;
    }
    if (Interrupted()) throw Failure(kInterrupted, "");

    FilterPixels pixels = ToFilterPixels(image, name + ": cannot read image: ");
    if (pixels.depthReduced)
        warnings.push_back("warning: " + name + ": more than 8 bits per channel, processed and written at 8 bits");
    const double openSeconds = clock.Lap();

    VImage filtered;
    std::shared_ptr<StripRun> run;
    std::optional<ProgressBar> bar;
    if (dialog || settings.inMemory) {
        filtered = FilterWhole(pixels.rgb, mask, settings, source, errors, parameters, dialog);
    } else {
        run = std::make_shared<StripRun>();
        run->plugin = settings.plugin;
        run->parameters = parameters;
        run->errors = &errors;
        filtered = FilterStrips(pixels.rgb, mask, run);
    }
    const double filterSeconds = clock.Lap();

    VImage out = JoinAlpha(filtered, pixels.alpha);
    if (turn) {
        out = out.autorot();
        out.set(VIPS_META_ORIENTATION, 1);
    }
    DropCodingFields(out);
    if (settings.strip && out.get_typeof(VIPS_META_ICC_NAME) != 0 && !IsSrgbProfile(out)) {
        // Without its profile the picture is read as sRGB: it is made sRGB first.
        out = out.icc_transform("srgb", VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_RELATIVE));
    }
    if (!settings.strip && job.format == "png" && Orientation(out) > 1 && out.get_typeof(VIPS_META_EXIF_NAME) == 0)
        AddEmptyExif(out);

    if (job.format == "tiff" && !settings.strip && out.get_typeof(VIPS_META_IPTC_NAME) != 0 &&
        vips_version(0) == 8 && vips_version(1) <= 14) {
        // libvips 8.14 writes a TIFF's IPTC block with a byte count of a quarter of its
        // length; handed four times the block, it writes the block whole.
        const void* data = nullptr;
        size_t length = 0;
        if (vips_image_get_blob(out.get_image(), VIPS_META_IPTC_NAME, &data, &length) == 0) {
            std::string padded(static_cast<const char*>(data), length);
            padded.resize(length * 4, '\0');
            out = out.copy();
            vips_image_set_blob_copy(out.get_image(), VIPS_META_IPTC_NAME, padded.data(), padded.size());
        }
    }

    WriteChoices choices;
    choices.format = job.format;
    choices.quality = settings.quality;
    choices.compression = settings.compression;
    choices.strip = settings.strip;
    std::string why;
    {
        if (run && settings.progressBar)
            bar.emplace(true, [&run] { return run->pixelsDone.load(std::memory_order_relaxed); },
                        static_cast<std::int64_t>(out.width()) * out.height());
        // libjpeg only warns of corrupt entropy data, and decodes on into grey: damage all
        // the same, refused like the other decoders' errors.
        const auto veto = [&]() -> std::string {
            if (settings.failOn < VIPS_FAIL_ON_ERROR || source.loader.rfind("jpegload", 0) != 0) return "";
            // Junk between header markers leaves the picture whole; in the scan it does not.
            bool damaged = errors.Mentions("Premature end") || errors.Mentions("premature end") ||
                           errors.Mentions("bad Huffman") || errors.Mentions("instead of RST");
            for (int marker = 0xd0; marker <= 0xd9 && !damaged; ++marker) {
                char text[40];
                std::snprintf(text, sizeof text, "extraneous bytes before marker 0x%02x", marker);
                damaged = errors.Mentions(text);
            }
            if (!damaged) return "";
            if (run) run->Fail(kFailed, "");
            return errors.Take();
        };
        // What this thread set up is read on the pipeline's threads.
        ReleasePipelineBuffers();
        why = WriteImage(out, source, choices, job.output, errors, veto);
        // The pipeline's threads are done with the buffers this thread frees next.
        AcquirePipelineBuffers();
        bar.reset();
    }
    if (run) pixelsDone.fetch_add(run->pixelsDone.load());
    else pixelsDone.fetch_add(static_cast<std::int64_t>(out.width()) * out.height());
    if (!why.empty() || (run && run->Failed())) {
        if (Interrupted() || (run && run->status() == kInterrupted)) throw Failure(kInterrupted, "");
        if (run && run->Failed()) {
            if (!run->why().empty()) throw Failure(kFailed, name + ": " + run->why());
            if (!throughImageMagick && IsNotRead(why) && source.loader.rfind("magickload", 0) != 0)
                throw TryImageMagick{};
            throw Failure(kFailed, ReadRefusal(source, why));
        }
        throw Failure(kFailed, job.output + ": cannot write: " + why);
    }
    for (const auto& warning : warnings) Report(warning);
    if (settings.timing) {
        char line[200];
        std::snprintf(line, sizeof line, "%s: open %.3f s, filter and write %.3f s (%.1f megapixels)", name.c_str(),
                      openSeconds, filterSeconds + clock.Lap(),
                      static_cast<double>(out.width()) * out.height() / 1e6);
        Report(line);
    }
}

void ProcessFile(const Job& job, const RunSettings& settings, Parameters& parameters, bool dialog,
                 std::atomic<std::int64_t>& pixelsDone, const std::function<void(std::int64_t)>& onOpened) {
    try {
        Attempt(job, settings, parameters, dialog, pixelsDone, onOpened, false);
    } catch (const TryImageMagick&) {
        Attempt(job, settings, parameters, dialog, pixelsDone, [](std::int64_t) {}, true);
    }
}

}  // namespace hsvadjust
