#include "pipeline/image_save.h"

#include <algorithm>
#include <cerrno>
#include <memory>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <sys/mman.h>
#include <unistd.h>
#include <system_error>

#include <tiffio.h>

#include "cli/failure.h"
#include "cli/interrupt.h"
#include "codec/common/exif.h"
#include "codec/jpeg/jpeg_bands.h"
#include "codec/jpeg/jpeg_writer.h"
#include "codec/jpeg/parallel_jpeg_reader.h"
#include "codec/png/png_chunks.h"
#include "codec/png/png_writer.h"
#include "codec/tiff/tiff_strip_writer.h"
#include "codec/webp/webp_exif.h"
#include "formats/vips_modules.h"
#include "metadata/exiv2_metadata.h"
#include "metadata/metadata.h"
#include "output/atomic_file.h"
#include "pipeline/pipeline_handover.h"
#include "pipeline/strip_filter.h"
#include "pipeline/vips_errors.h"

namespace hsvadjust {

namespace {

using vips::VImage;
using vips::VOption;

// What the plan settled for libvips' saver, with what depends on the pixels written.
VOption* SaverOptions(const VImage& image, const OutputPlan& plan) {
    const SaverSettings& s = plan.saverSettings;
    VOption* o = VImage::option()->set("strip", plan.metadata.strip);
    if (s.interlace) o->set("interlace", *s.interlace);
    if (s.quality) o->set("Q", *s.quality);
    if (s.subsample) o->set("subsample_mode", *s.subsample);
    if (s.whiteBackground) o->set("background", std::vector<double>{255.0});
    if (s.compression) o->set("compression", *s.compression);
    if (s.pngAllFilters) o->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
    if (s.lossless) o->set("lossless", *s.lossless);
    if (s.predictor) o->set("predictor", *s.predictor);
    if (s.premultiplyAlpha && image.bands() == 4) o->set("premultiply", true);
    if (s.bigTiff) o->set("bigtiff", true);
    // A classic TIFF addresses 4 GiB.
    if (s.bigTiffWhenLarge && static_cast<double>(image.width()) * image.height() * image.bands() > 3.9e9)
        o->set("bigtiff", true);
    if (s.stripAlways) o->set("strip", true);
    if (s.bmp) o->set("format", "bmp");
    return o;
}

// Fields that describe how the input was coded, not the picture: a saver would take
// them as wishes (an 8-bit palette, a palette to reuse) for colours that have changed.
// Text a damaged PNG carried under a key no PNG may have goes too.
void DropCodingFields(VImage& image) {
    std::vector<std::string> names;
    vips_image_map(
        image.get_image(),
        [](VipsImage*, const char* name, GValue*, void* a) -> void* {
            const std::string field(name);
            if (field.rfind("png-comment-", 0) == 0 && !IsPngKeyword(PngTextKey(field)))
                static_cast<std::vector<std::string>*>(a)->push_back(field);
            return nullptr;
        },
        &names);
    for (const char* name : {"palette-bit-depth", "bits-per-sample", "gif-palette", "heif-primary", "heif-compression",
                             "heif-bitdepth", "jpeg-multiscan", "jpeg-chroma-subsample"})
        names.emplace_back(name);
    for (const auto& name : names)
        if (image.get_typeof(name.c_str()) != 0) image.remove(name.c_str());
}

// An EXIF block with no entries, for a PNG whose orientation has no EXIF to live in:
// libvips' writer adds the orientation to it.
void AddEmptyExif(VImage& image) {
    static const std::uint8_t kEmpty[] = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, kEmpty, sizeof kEmpty);
}

// What the PNG writer carries, from the image's fields; nullopt when the EXIF block
// needs an orientation entry it does not have (libvips' writer adds one).
std::optional<PngMetadata> PngMetadataOf(const VImage& image, bool strip) {
    PngMetadata metadata;
    const auto perMetre = [](double perMillimetre) {
        return static_cast<std::uint32_t>(std::clamp(perMillimetre * 1000.0 + 0.5, 1.0, 2147483647.0));
    };
    metadata.resolution = PngResolution{perMetre(image.xres()), perMetre(image.yres())};
    if (strip) return metadata;
    metadata.icc = BlobBytes(image, VIPS_META_ICC_NAME);
    metadata.exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    // An EXIF block that is no TIFF structure (a damaged one) has nothing a reader could use.
    if (!IsTiffStructured(metadata.exif)) metadata.exif.clear();
    const int orientation = Orientation(image);
    if (!metadata.exif.empty() && !SetExifOrientation(metadata.exif, orientation)) return std::nullopt;
    if (metadata.exif.empty() && orientation != 1) return std::nullopt;
    const std::vector<std::uint8_t> xmp = BlobBytes(image, VIPS_META_XMP_NAME);
    metadata.xmp.assign(xmp.begin(), xmp.end());
    const std::vector<std::uint8_t> iptc = BlobBytes(image, VIPS_META_IPTC_NAME);
    metadata.iptc.assign(iptc.begin(), iptc.end());
    // A text field is a reference-counted string, which vips_image_get_string reads.
    vips_image_map(
        image.get_image(),
        [](VipsImage* in, const char* name, GValue*, void* a) -> void* {
            const std::string key = PngTextKey(name);
            const char* text = nullptr;
            if (!key.empty() && vips_image_get_string(in, name, &text) == 0 && text != nullptr)
                static_cast<PngMetadata*>(a)->text.emplace_back(key, text);
            return nullptr;
        },
        &metadata);
    return metadata;
}

// Rows for one of our strip writers.
using AddRowsFunction = std::function<void(const std::uint8_t* rows, std::ptrdiff_t stride, int count)>;

struct StripPull {
    AddRowsFunction add;
    std::string failure;
};

// libvips hands the rows over in order, a band at a time, on one thread.
int AddPulledRows(VipsRegion* region, VipsRect* area, void* a) {
    auto* pull = static_cast<StripPull*>(a);
    PipelineBufferScope handOver;
    try {
        pull->add(VIPS_REGION_ADDR(region, area->left, area->top),
                  static_cast<std::ptrdiff_t>(VIPS_REGION_LSKIP(region)), area->height);
        return 0;
    } catch (const std::system_error& e) {
        // The first failure is the reason; the writer refuses every later band.
        if (pull->failure.empty()) pull->failure = std::strerror(e.code().value());
        return -1;
    } catch (const std::exception& e) {
        if (pull->failure.empty()) pull->failure = e.what();
        return -1;
    }
}

// Pulls `image` through a writer that `start` makes (it throws what the writer refuses):
// "" when written, else the reason. The caller discards what was written.
std::string PullIntoWriter(const VImage& image, const std::function<AddRowsFunction()>& start,
                           const std::function<void()>& finish, ErrorSink& errors, const char* writerName) {
    StripPull pull;
    try {
        pull.add = start();
        // The writer, made here, is fed from libvips' threads.
        ReleasePipelineBuffers();
        const int pulled = vips_sink_disc(image.get_image(), AddPulledRows, &pull);
        // What the feed did on libvips' threads, a failed one too, happens before what
        // follows here (the writer's end, its destruction).
        PipelineBufferScope handOver;
        if (pulled != 0) {
            // libvips' own reason for a failed callback says only that it failed.
            const std::string why = TakeVipsError(errors);
            return !pull.failure.empty() ? pull.failure
                   : !why.empty()        ? why
                                         : std::string("the ") + writerName + " writer failed";
        }
        finish();
    } catch (const std::system_error& e) {
        return std::string(std::strerror(e.code().value()));
    } catch (const std::exception& e) {
        // A band's failure may not stop libvips' sink when it is the last one: Finish then
        // says only that the writer is spent.
        return !pull.failure.empty() ? pull.failure : std::string(e.what());
    }
    return std::string();
}

// The image through the parallel PNG writer into `fd`. Returns "" or the reason.
// nullopt: this image is for libvips' own writer.
std::optional<std::string> WriteParallelPng(const VImage& image, const OutputPlan& plan, int fd, ErrorSink& errors) {
    const std::optional<PngMetadata> metadata = PngMetadataOf(image, plan.metadata.strip);
    if (!metadata || image.format() != VIPS_FORMAT_UCHAR || image.bands() < 1 || image.bands() > 4) return std::nullopt;
    // A system_error, told apart from the writer's own failures by its type.
    const PngSink sink = [fd](const std::uint8_t* data, std::size_t size) { WriteAll(fd, data, size); };
    PngWriteOptions options;
    options.compression = plan.pngCompression;
    options.threads = std::max(1, vips_concurrency_get());
    std::unique_ptr<PngStripWriter> writer;
    return PullIntoWriter(
        image,
        [&]() -> AddRowsFunction {
            writer = std::make_unique<PngStripWriter>(sink, PngHeader{image.width(), image.height(), image.bands(), 8},
                                                      *metadata, options);
            return [&](const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
                writer->AddRows(rows, stride, count);
            };
        },
        [&] { writer->Finish(); }, errors, "PNG");
}

// How the JPEG writer is to code the output, as the plan settled it, with the image's
// density. nullopt: a case only libvips' saver keeps as before (a JPEG input whose tables
// cannot be reused, or a frame the writer would refuse).
std::optional<JpegEncoding> JpegEncodingFor(const VImage& image, const JpegWriterPlan& plan) {
    if (plan.libvipsOnly) return std::nullopt;
    JpegEncoding encoding;
    encoding.progressive = plan.progressive;
    const auto dpi = [](double perMillimetre) { return static_cast<int>(std::clamp(perMillimetre * 25.4 + 0.5, 1.0, 65535.0)); };
    encoding.density = JpegDensity{dpi(image.xres()), dpi(image.yres())};
    if (plan.quality) encoding.quality = *plan.quality;
    encoding.tables = plan.tables;
    try {
        ValidateJpegFrame(JpegHeader{image.width(), image.height(), image.bands()}, encoding);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return encoding;
}

// Every band of `through` decoded, filtered and coded on the writer's `threads`, bands
// ending on the output's MCU rows (`mcuHeight`), blue first from the decoder to the coder
// as the filter takes them: "" or the reason. A band the decoder fails fails the run, as
// the reader's strip does.
std::string WriteJpegBandsThrough(JpegStripWriter& writer, const JpegBandsThrough& through, int mcuHeight, int threads) {
    const JpegBandSource& source = *through.bands;
    StripRun& run = *through.run;
    const std::vector<JpegDecodeBand> plan = PlanJpegDecodeBands(source, 0, mcuHeight);
    std::vector<int> rows;
    for (const JpegDecodeBand& band : plan) rows.push_back(band.rows);
    // Each thread's decoder and band JPEG, made once and reused.
    struct Decoder {
        std::optional<JpegRowDecoder> libjpeg;
        std::vector<std::uint8_t> jpeg;
    };
    std::vector<Decoder> decoders(static_cast<std::size_t>(std::max(threads, 1)));
    const int width = source.layout().width;
    try {
        writer.MakeRows(rows, [&](std::size_t i, int worker, std::uint8_t* to, std::ptrdiff_t stride) {
            if (Interrupted()) run.Fail(kInterrupted, "");
            if (run.Failed()) throw std::runtime_error("the filter stopped");
            Decoder& decoder = decoders[static_cast<std::size_t>(worker)];
            try {
                if (!decoder.libjpeg) decoder.libjpeg.emplace();
                DecodeJpegBand(source, plan[i], *decoder.libjpeg, decoder.jpeg, to, stride, true);
            } catch (const std::runtime_error&) {
                run.Fail(kFailed, "");
                throw;
            }
            const auto step = static_cast<std::size_t>(stride);
            if (!FilterBlueFirstRows(run, to, step, width, plan[i].rows)) throw std::runtime_error("the filter stopped");
        });
        writer.Finish();
    } catch (const std::system_error& e) {
        return std::string(std::strerror(e.code().value()));
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

// The image through the parallel JPEG writer into `fd`, its transparency laid over white.
// Returns "" or the reason. nullopt: this image is for libvips' own writer.
std::optional<std::string> WriteParallelJpeg(const VImage& in, const OutputPlan& plan, int fd, ErrorSink& errors,
                                             const JpegBandsThrough* through) {
    VImage image = in;
    if (image.bands() == 2 || image.bands() == 4)
        image = image.flatten(VImage::option()->set("background", std::vector<double>{255.0})).cast(VIPS_FORMAT_UCHAR);
    if (image.format() != VIPS_FORMAT_UCHAR || (image.bands() != 1 && image.bands() != 3)) return std::nullopt;
    const std::optional<JpegEncoding> encoding = JpegEncodingFor(image, plan.jpeg);
    if (!encoding) return std::nullopt;
    JpegMetadata metadata;
    if (!plan.metadata.strip) {
        metadata.exif = BlobBytes(image, VIPS_META_EXIF_NAME);
        if (!IsTiffStructured(metadata.exif)) metadata.exif.clear();
        const int orientation = Orientation(image);
        // The orientation lives in EXIF; where it needs an entry the block lacks, libvips'
        // saver rewrites the block.
        if (!metadata.exif.empty() && !SetExifOrientation(metadata.exif, orientation)) return std::nullopt;
        if (metadata.exif.empty() && orientation != 1) return std::nullopt;
        const std::vector<std::uint8_t> xmp = BlobBytes(image, VIPS_META_XMP_NAME);
        JpegXmp cut = XmpForJpeg(std::string(xmp.begin(), xmp.end()));
        metadata.xmp = std::move(cut.main);
        metadata.xmpExtended = std::move(cut.extended);
        metadata.xmpGuid = std::move(cut.guid);
        metadata.icc = BlobBytes(image, VIPS_META_ICC_NAME);
        metadata.iptc = BlobBytes(image, VIPS_META_IPTC_NAME);
    }
    const JpegSink sink = [fd](const std::uint8_t* data, std::size_t size) { WriteAll(fd, data, size); };
    JpegWriteOptions options;
    options.threads = std::max(1, vips_concurrency_get());
    JpegHeader header{image.width(), image.height(), image.bands()};
    if (through != nullptr) {
        const JpegBandLayout& layout = through->bands->layout();
        if (encoding->progressive || image.bands() != 3 || layout.width != image.width() ||
            layout.height != image.height() || layout.components != 3)
            through = nullptr;
    }
    header.blueFirst = through != nullptr;
    std::unique_ptr<JpegStripWriter> writer;
    try {
        // What the writer refuses in the metadata (a block too large for its segment) is
        // libvips' saver's to handle, as before.
        writer = std::make_unique<JpegStripWriter>(sink, header, *encoding, metadata, options);
    } catch (const std::system_error& e) {
        return std::string(std::strerror(e.code().value()));
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (through != nullptr) return WriteJpegBandsThrough(*writer, *through, McuRowHeight(header, *encoding), options.threads);
    return PullIntoWriter(
        image,
        [&]() -> AddRowsFunction {
            return [&](const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
                writer->AddRows(rows, stride, count);
            };
        },
        [&] { writer->Finish(); }, errors, "JPEG");
}

// An image libvips' TIFF saver would write as one page of 8-bit RGB(A) strips coded LZW,
// deflate or ZSTD, as that saver describes it (the tags and their values are its own),
// for the strip writer. nullopt: an image for libvips' saver (another coding, grey, CMYK,
// pages, premultiplied alpha), or one thread, where libvips' saver is as fast.
std::optional<TiffStripImage> TiffStripImageOf(const VImage& image, const OutputPlan& plan) {
    const SaverSettings& s = plan.saverSettings;
    const VipsInterpretation kind = image.interpretation();
    const int compression = s.compression == VIPS_FOREIGN_TIFF_COMPRESSION_LZW       ? COMPRESSION_LZW
                            : s.compression == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ? COMPRESSION_ADOBE_DEFLATE
                            : s.compression == VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD    ? COMPRESSION_ZSTD
                                                                                     : -1;
    if (vips_concurrency_get() < 2 || compression < 0 ||
        image.format() != VIPS_FORMAT_UCHAR || image.get_image()->Coding != VIPS_CODING_NONE ||
        (image.bands() != 3 && image.bands() != 4) || (s.premultiplyAlpha && image.bands() == 4) ||
        (kind != VIPS_INTERPRETATION_sRGB && kind != VIPS_INTERPRETATION_RGB && kind != VIPS_INTERPRETATION_MULTIBAND) ||
        vips_image_get_page_height(image.get_image()) < image.height())
        return std::nullopt;
    TiffStripImage t;
    t.width = static_cast<std::uint32_t>(image.width());
    t.height = static_cast<std::uint32_t>(image.height());
    t.bands = image.bands();
    t.extraSample = EXTRASAMPLE_UNASSALPHA;
    t.compression = compression;
    // libvips' default; its deflate keeps libtiff's.
    t.zstdLevel = 10;
    t.predictor = s.predictor.value_or(VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL);
    t.bigTiff = s.bigTiff || (s.bigTiffWhenLarge && static_cast<double>(image.width()) * image.height() * image.bands() > 3.9e9);
    t.orientation = image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
    // libvips' saver: pixels a centimetre, or an inch where the image says so.
    double x = image.xres() * 10.0, y = image.yres() * 10.0;
    const char* unit = nullptr;
    t.resolutionUnit = RESUNIT_CENTIMETER;
    if (image.get_typeof(VIPS_META_RESOLUTION_UNIT) != 0 &&
        vips_image_get_string(image.get_image(), VIPS_META_RESOLUTION_UNIT, &unit) == 0 && unit != nullptr &&
        vips_isprefix("in", unit)) {
        t.resolutionUnit = RESUNIT_INCH;
        x *= 2.54;
        y *= 2.54;
    }
    t.xResolution = std::clamp(x, 0.01, 1000000.0);
    t.yResolution = std::clamp(y, 0.01, 1000000.0);
    if (!plan.metadata.strip) {
        t.icc = BlobBytes(image, VIPS_META_ICC_NAME);
        t.xmp = BlobBytes(image, VIPS_META_XMP_NAME);
        t.photoshop = BlobBytes(image, VIPS_META_PHOTOSHOP_NAME);
        // libvips hands libtiff the block's length in 32-bit words, rounded up.
        t.iptc = BlobBytes(image, VIPS_META_IPTC_NAME);
        t.iptcWords = static_cast<std::uint32_t>((t.iptc.size() + 3) / 4);
        t.iptc.resize(std::size_t{t.iptcWords} * 4, 0);
        const char* description = nullptr;
        if (image.get_typeof(VIPS_META_IMAGEDESCRIPTION) != 0 &&
            vips_image_get_string(image.get_image(), VIPS_META_IMAGEDESCRIPTION, &description) == 0 &&
            description != nullptr)
            t.imageDescription = description;
    }
    t.threads = vips_concurrency_get();
    return t;
}

// The image through the TIFF strip writer into `fd`. Returns "" or the reason. nullopt:
// this image is for libvips' own saver.
std::optional<std::string> WriteParallelTiff(const VImage& image, const OutputPlan& plan, int fd, ErrorSink& errors) {
    const std::optional<TiffStripImage> layout = TiffStripImageOf(image, plan);
    if (!layout) return std::nullopt;
    std::unique_ptr<TiffStripWriter> writer;
    return PullIntoWriter(
        image,
        [&]() -> AddRowsFunction {
            writer = std::make_unique<TiffStripWriter>(fd, *layout);
            return [&](const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
                writer->AddRows(rows, stride, count);
            };
        },
        [&] { writer->Finish(); }, errors, "TIFF");
}

// The whole file in memory, for an output written into (standard output, a FIFO, a
// device) and ImageMagick's saver.
std::string SaveToMemory(const VImage& image, const OutputPlan& plan, VOption* options) {
    VipsBlob* blob = nullptr;
    if (plan.saver == Saver::kImageMagick) {
        blob = image.magicksave_buffer(options);
    } else {
        vips::VTarget target = vips::VTarget::new_to_memory();
        image.write_to_target(plan.saverSuffix.c_str(), target, options);
        g_object_get(target.get_target(), "blob", &blob, nullptr);
    }
    size_t size = 0;
    const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
    std::string bytes(data, size);
    vips_area_unref(VIPS_AREA(blob));
    return bytes;
}

// What libvips' savers write through, in place of libvips' own target on the descriptor:
// a failed write keeps its errno, and ends the file at once where OutputFile says so
// (libvips' JPEG 2000 saver retries a write that failed without end).
struct TargetWrites {
    const OutputFile* file;
    VipsImage* image;  // what the saver pulls
    int error = 0;     // the first failed write's
};

gint64 TargetWrite(VipsTargetCustom*, const void* data, gint64 length, TargetWrites* writes) {
    // Where nothing ends the file at the failed write (the dialog's file, in hsvadjust's
    // own process), a saver that retries it gets its bytes taken and nothing more to
    // write: the picture it pulls is killed.
    if (writes->error != 0) return length;
    try {
        WriteAll(writes->file->fd(), data, static_cast<std::size_t>(length));
        return length;
    } catch (const std::system_error& e) {
        writes->error = e.code().value();
        if (!Interrupted()) writes->file->WriteFailed(writes->error);
        vips_image_set_kill(writes->image, TRUE);
        return -1;
    }
}

// libtiff reads back and seeks in what it wrote.
gint64 TargetRead(VipsTargetCustom*, void* data, gint64 length, TargetWrites* writes) {
    ssize_t n;
    do n = read(writes->file->fd(), data, static_cast<std::size_t>(length));
    while (n < 0 && errno == EINTR && !Interrupted());
    return n;
}

gint64 TargetSeek(VipsTargetCustom*, gint64 offset, int whence, TargetWrites* writes) {
    return lseek(writes->file->fd(), offset, whence);
}

vips::VTarget TargetOn(TargetWrites& writes) {
    VipsTargetCustom* target = vips_target_custom_new();
    g_signal_connect(target, "write", G_CALLBACK(TargetWrite), &writes);
    g_signal_connect(target, "read", G_CALLBACK(TargetRead), &writes);
    g_signal_connect(target, "seek", G_CALLBACK(TargetSeek), &writes);
    return vips::VTarget(VIPS_TARGET(target));
}

// libvips' WebP saver writes an EXIF chunk it makes itself when the image has none (an
// "Exif\0\0" header and no picture facts): a file written without one carries no EXIF.
bool NeedsNoWebpExif(const VImage& image, bool strip) {
    return !strip && image.get_typeof(VIPS_META_EXIF_NAME) == 0 &&
           Orientation(image) == 1;
}

}  // namespace

namespace {

// Without its profile the picture is read as sRGB: it is made sRGB first.
bool MadeSrgb(const VImage& image, const OutputPlan& plan) {
    return plan.metadata.strip && HasProfile(image) && !HasSrgbProfile(image);
}

}  // namespace

bool SavesPixelsAsTheyAre(const VImage& image, const OutputPlan& plan) {
    return !plan.TurnsUpright(Orientation(image)) && !MadeSrgb(image, plan);
}

VImage PrepareForSave(const VImage& image, const OutputPlan& plan) {
    const bool strip = plan.metadata.strip;
    VImage out = image;
    if (plan.TurnsUpright(Orientation(out))) {
        out = out.autorot();
        out.set(VIPS_META_ORIENTATION, 1);
    }
    DropCodingFields(out);
    if (MadeSrgb(out, plan)) {
        out = out.icc_transform("srgb", VImage::option()->set("embedded", true)->set("intent", VIPS_INTENT_RELATIVE));
    }
    if (strip) return out;
    if (plan.metadata.emptyExifForOrientation && Orientation(out) > 1 && out.get_typeof(VIPS_META_EXIF_NAME) == 0)
        AddEmptyExif(out);
    ConvertIptcFor(out, plan.format);
    if (!plan.metadata.keepsExifThumbnail && out.get_typeof(VIPS_META_EXIF_NAME) != 0) DropExifThumbnail(out);
    if (plan.metadata.padsTiffIptc) PadIptcForTiffSave(out);
    if (const auto& xmp = plan.metadata.xmpLessGainMap) {
        out = out.copy();
        if (xmp->packet.empty())
            out.remove(VIPS_META_XMP_NAME);
        else
            vips_image_set_blob_copy(out.get_image(), VIPS_META_XMP_NAME, xmp->packet.data(), xmp->packet.size());
    }
    return out;
}

std::string WriteImage(const VImage& image, const OutputPlan& plan, ErrorSink& errors,
                       const std::function<std::string()>& veto, const JpegBandsThrough* through) {
    ScopedErrorSink capture(&errors);
    // Only a JPEG's savers are libvips' own or ours whatever is loaded.
    if (plan.format != Format::kJpeg || plan.saver == Saver::kImageMagick) LoadVipsModules();
    std::unique_ptr<VOption> options(SaverOptions(image, plan));
    const Saver saver = plan.saver;
    const bool strip = plan.metadata.strip;
    const std::string& path = plan.path;
    const bool dropExif = plan.metadata.dropsWebpExif && NeedsNoWebpExif(image, strip);

    OutputFile file(path, plan.noClobber);
    if (file.skipped()) return "";
    const std::string leftOut = strip ? "" : BlocksLeftOut(image, plan.traits);
    const std::string gainMapLeftOut =
        plan.metadata.xmpLessGainMap
            ? "the input's " + plan.metadata.xmpLessGainMap->what +
                  " is not written, and the XMP that describes it is left out"
            : "";
    const auto report = [&](const std::string& warning) {
        for (const std::string& line : {leftOut, gainMapLeftOut, warning})
            if (!line.empty()) Report("warning: " + path + ": " + line);
    };
    // What cannot be sought in or taken back gets the whole file, once made.
    if (saver == Saver::kImageMagick || file.direct() || dropExif) {
        std::string bytes;
        try {
            bytes = SaveToMemory(image, plan, options.release());
        } catch (const vips::VError&) {
            std::string why = TakeVipsError(errors);
            return why.empty() ? "the saver failed" : why;
        }
        if (dropExif) static_cast<void>(DropWebpExifChunk(bytes));
        std::string warning;
        if (!strip && NeedsMetadataAfterSave(image, plan.format))
            warning = AddMetadataAfterSave(bytes, image, plan.format);
        if (Interrupted()) throw Failure(kInterrupted, "");
        if (std::string why = veto(); !why.empty()) return why;
        try {
            WriteAll(file.fd(), bytes.data(), bytes.size());
        } catch (const std::system_error& e) {
            file.Fail(std::strerror(e.code().value()));
        }
        file.Commit();
        report(warning);
        return "";
    }

    std::optional<std::string> why;
    if (saver == Saver::kParallelPng) why = WriteParallelPng(image, plan, file.fd(), errors);
    if (saver == Saver::kParallelJpeg) why = WriteParallelJpeg(image, plan, file.fd(), errors, through);
    if (saver == Saver::kLibvips && plan.format == Format::kTiff) why = WriteParallelTiff(image, plan, file.fd(), errors);
    if (!why) {
        TargetWrites writes{&file, image.get_image()};
        try {
            vips::VTarget target = TargetOn(writes);
            image.write_to_target(plan.saverSuffix.c_str(), target, options.release());
            // A saver that took the bytes of its retry for a write done.
            why = writes.error != 0 ? std::strerror(writes.error) : "";
        } catch (const vips::VError&) {
            why = TakeVipsError(errors);
            // The file system's reason alone: libvips' words around it say only that it wrote.
            if (writes.error != 0) why = std::strerror(writes.error);
            if (why->empty()) why = "the saver failed";
        }
    }
    if (!why->empty()) {
        file.Discard();
        return *why;
    }
    if (std::string vetoed = veto(); !vetoed.empty()) return vetoed;
    // What the saver left out goes into the complete temporary file: it takes its name whole.
    std::string warning;
    if (!strip && NeedsMetadataAfterSave(image, plan.format))
        warning = AddMetadataAfterSave(file.temporaryPath(), image, plan.format);
    file.Commit();
    report(warning);
    return "";
}

namespace {

// A file in memory for libtiff, which seeks back while writing: what is written into a
// FIFO or a device is made there first.
class MemoryFile {
public:
    MemoryFile() : fd_(memfd_create("hsvadjust-tiff", MFD_CLOEXEC)) {
        if (fd_ < 0) throw std::system_error(errno, std::generic_category());
    }
    ~MemoryFile() { close(fd_); }
    MemoryFile(const MemoryFile&) = delete;
    MemoryFile& operator=(const MemoryFile&) = delete;
    int fd() const { return fd_; }
    // Everything written, into `to`.
    void CopyTo(int to) const {
        std::vector<char> chunk(1 << 16);
        for (off_t at = 0;;) {
            const ssize_t n = pread(fd_, chunk.data(), chunk.size(), at);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw std::system_error(errno, std::generic_category());
            if (n == 0) return;
            WriteAll(to, chunk.data(), static_cast<std::size_t>(n));
            at += n;
        }
    }

private:
    int fd_;
};

}  // namespace

std::string WriteTiffPages(const OutputPlan& plan, ErrorSink& errors, const std::function<VImage(int)>& page,
                           const std::function<std::string()>& veto) {
    LoadVipsModules();
    ScopedErrorSink capture(&errors);
    const std::vector<TiffPageInfo>& pages = plan.pages;
    const bool strip = plan.metadata.strip;
    const std::string& path = plan.path;
    OutputFile file(path, plan.noClobber);
    if (file.skipped()) return "";
    std::optional<MemoryFile> memory;
    std::unique_ptr<TiffPagesWriter> writer;
    try {
        if (file.direct()) memory.emplace();
        writer = std::make_unique<TiffPagesWriter>(memory ? memory->fd() : file.fd(), plan.bigTiff);
    } catch (const std::system_error& e) {
        file.Fail(std::strerror(e.code().value()));
    } catch (const std::exception& e) {
        file.Fail(e.what());
    }
    // The first page's EXIF, for the whole file once written.
    TiffExif exif;
    for (std::size_t i = 0; i < pages.size(); ++i) {
        VImage image = page(static_cast<int>(i));
        if (i == 0 && !strip) exif = TiffExifOf(image);
        TiffPageLayout layout;
        layout.page = pages[i];
        if (image.width() != static_cast<int>(layout.page.width) || image.height() != static_cast<int>(layout.page.height)) {
            // Turned upright (--strip): the page's sides are exchanged.
            layout.page.width = static_cast<std::uint32_t>(image.width());
            layout.page.height = static_cast<std::uint32_t>(image.height());
        }
        // libvips' TIFF writer premultiplies too, for an input whose alpha was.
        if (layout.page.associatedAlpha && image.bands() == 4) image = image.premultiply();
        if (image.format() != VIPS_FORMAT_UCHAR) image = image.cast(VIPS_FORMAT_UCHAR);
        layout.bands = image.bands();
        layout.quality = plan.tiffQuality;
        layout.orientation = Orientation(image);
        if (strip) {
            layout.page.iptc.clear();
            layout.page.texts.clear();
        } else {
            layout.icc = BlobBytes(image, VIPS_META_ICC_NAME);
            const std::vector<std::uint8_t> xmp = BlobBytes(image, VIPS_META_XMP_NAME);
            layout.xmp.assign(xmp.begin(), xmp.end());
        }
        std::string why;
        if (layout.bands != 3 && layout.bands != 4) {
            why = "a page of " + std::to_string(layout.bands) + " bands";
        } else {
            why = PullIntoWriter(
                image,
                [&]() -> AddRowsFunction {
                    writer->StartPage(layout);
                    return [&](const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
                        writer->AddRows(rows, stride, count);
                    };
                },
                [&] { writer->FinishPage(); }, errors, "TIFF");
        }
        if (why.empty()) why = veto();
        if (Interrupted()) throw Failure(kInterrupted, "");
        if (!why.empty()) {
            file.Discard();
            return why;
        }
    }
    std::string warning;
    try {
        writer->Finish();
        if (!exif.empty()) warning = AddExifToTiffAfterSave(memory ? memory->fd() : file.fd(), exif);
        if (memory) memory->CopyTo(file.fd());
    } catch (const std::system_error& e) {
        file.Fail(std::strerror(e.code().value()));
    } catch (const std::exception& e) {
        file.Fail(e.what());
    }
    file.Commit();
    if (!warning.empty()) Report("warning: " + path + ": " + warning);
    return "";
}

}  // namespace hsvadjust
