#include "pipeline/image_load.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

#include "cli/failure.h"
#include "cli/interrupt.h"
#include "codec/bmp/bmp_layout.h"
#include "codec/common/signatures.h"
#include "codec/gif/gif_layout.h"
#include "codec/input_bytes.h"
#include "codec/png/png_layout.h"
#include "codec/pnm/plain_pbm.h"
#include "codec/pnm/pnm_layout.h"
#include "codec/tiff/tiff_layout.h"
#include "codec/webp/webp_settings.h"
#include "formats/vips_modules.h"
#include "metadata/exiv2_metadata.h"
#include "metadata/metadata.h"
#include "pipeline/heif_load.h"
#include "pipeline/jpeg_parallel_load.h"
#include "pipeline/tiff_parallel_load.h"
#include "pipeline/vips_errors.h"

namespace hsvadjust {

namespace {

using vips::VImage;
using vips::VError;

std::string Lower(std::string text) {
    for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

bool Contains(const std::string& text, const char* part) { return Lower(text).find(part) != std::string::npos; }

std::vector<std::uint8_t> ReadStandardInput() {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[1 << 16];
    // A read restarts after a signal: the signal ends the process instead, since nothing
    // is written before the input is in.
    WaitScope wait("hsvadjust: interrupted, nothing written\n");
    for (;;) {
        const ssize_t n = read(STDIN_FILENO, chunk, sizeof chunk);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(kFailed, std::string("standard input: cannot read: ") + std::strerror(errno));
        }
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// libvips' loader class ("VipsForeignLoadJpegFile") by its operation name ("jpegload").
std::string LoaderNickname(const char* className) {
    const GType type = g_type_from_name(className);
    const char* nickname = type != 0 ? vips_nickname_find(type) : nullptr;
    return nickname != nullptr ? nickname : className;
}

enum class Refusal { kNotAnImage, kNotRead, kTooLarge, kDamaged };

Refusal Classify(const std::string& reason) {
    if (Contains(reason, "not a known file format")) return Refusal::kNotAnImage;
    for (const char* part : {"unsupported", "not supported", "can not handle", "cannot handle", "unimplemented",
                             "not implemented", "samples out of range", "not a whole number of bytes",
                             // libvips' HEIF reader expects the stored size after libheif has
                             // cropped and turned the picture: its own limit, not damage.
                             "bad image dimensions on decode"})
        if (Contains(reason, part)) return Refusal::kNotRead;
    for (const char* part : {"out of memory", "memory allocation", "cannot allocate"})
        if (Contains(reason, part)) return Refusal::kTooLarge;
    return Refusal::kDamaged;
}

// A TIFF through libtiff's RGBA interface, whole, as 8-bit sRGB (with alpha where the file
// has it), turned upright by its orientation tag; nullopt when libtiff cannot either. It
// converts what libvips leaves to the reader and refuses: YCbCr with subsampling, and
// old-style JPEG that libtiff cannot hand over as RGB. ImageMagick reads them as YCbCr,
// a colour space libvips' ImageMagick loader does not take.
std::optional<VImage> ReadTiffAsRgba(const std::string& path, std::uint64_t maxPixels) {
    // libtiff's process-wide handlers are whichever library set them last (ImageMagick's
    // own, once its loader has run, which must not be called from outside it): this
    // handle's messages stop at its own handlers, which keep them out of the file's line.
    const std::unique_ptr<TIFFOpenOptions, void (*)(TIFFOpenOptions*)> settings(TIFFOpenOptionsAlloc(),
                                                                                 TIFFOpenOptionsFree);
    if (!settings) return std::nullopt;
    const TIFFErrorHandlerExtR quiet = [](TIFF*, void*, const char*, const char*, va_list) { return 1; };
    TIFFOpenOptionsSetErrorHandlerExtR(settings.get(), quiet, nullptr);
    TIFFOpenOptionsSetWarningHandlerExtR(settings.get(), quiet, nullptr);
    const std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(TIFFOpenExt(path.c_str(), "r", settings.get()), TIFFClose);
    char why[1024] = "";
    if (!tiff || TIFFRGBAImageOK(tiff.get(), why) == 0) return std::nullopt;
    std::uint32_t width = 0, height = 0;
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &height);
    const std::uint64_t pixels = std::uint64_t{width} * height;
    if (pixels == 0 || pixels > maxPixels) return std::nullopt;
    const bool alpha = TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_EXTRASAMPLES, &extra, &kinds) == 1 && extra > 0;
    std::vector<std::uint32_t> raster(pixels);
    if (TIFFReadRGBAImageOriented(tiff.get(), width, height, raster.data(), ORIENTATION_TOPLEFT, 0) == 0)
        return std::nullopt;
    const int bands = alpha ? 4 : 3;
    std::vector<std::uint8_t> samples;
    samples.reserve(pixels * bands);
    for (const std::uint32_t abgr : raster) {
        samples.push_back(static_cast<std::uint8_t>(TIFFGetR(abgr)));
        samples.push_back(static_cast<std::uint8_t>(TIFFGetG(abgr)));
        samples.push_back(static_cast<std::uint8_t>(TIFFGetB(abgr)));
        if (alpha) samples.push_back(static_cast<std::uint8_t>(TIFFGetA(abgr)));
    }
    VipsImage* copied = vips_image_new_from_memory_copy(samples.data(), samples.size(), static_cast<int>(width),
                                                        static_cast<int>(height), bands, VIPS_FORMAT_UCHAR);
    if (copied == nullptr) return std::nullopt;
    return VImage(copied).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
}

}  // namespace

std::string DisplayName(const std::string& path) { return path == "-" ? "standard input" : path; }

bool IsNotRead(const std::string& reason) { return Classify(reason) == Refusal::kNotRead; }

std::string ReadRefusal(const SourceImage& source, const std::string& text, const char* what) {
    const std::string head = source.name + ": cannot read " + what + ": ";
    // libtiff names the file in its messages; the line names it once.
    std::string reason = text;
    for (std::size_t at; !source.name.empty() && (at = reason.find(source.name + ": ")) != std::string::npos;)
        reason.erase(at, source.name.size() + 2);
    switch (Classify(reason)) {
        case Refusal::kNotAnImage:
            return head + "not an image file";
        case Refusal::kNotRead:
            return head + "a kind of " + source.kind + " that is not read (" + reason + ")";
        case Refusal::kTooLarge:
            return head + "too large (" + reason + ")";
        case Refusal::kDamaged:
            break;
    }
    return head + "damaged or truncated " + source.kind + (reason.empty() ? "" : " (" + reason + ")");
}

namespace {

// The input's bytes: standard input read whole (or as an earlier open read it), or the
// regular file open at `file`.
InputBytes OpenInputBytes(const std::string& path, const OpenOptions& options, const std::string& head,
                          SourceImage& source, std::optional<FileDescriptor>& file) {
    if (path == "-") {
        auto data = options.input ? options.input
                                  : std::make_shared<const std::vector<std::uint8_t>>(ReadStandardInput());
        if (data->empty()) throw Failure(kFailed, source.name + ": no " + options.what + " data");
        source.memory = data;
        source.standardInput = data;
        return InputBytes::Memory(data->data(), data->size());
    }
    file.emplace(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file->get() < 0) throw Failure(kFailed, head + std::strerror(errno));
    struct stat info {};
    if (fstat(file->get(), &info) != 0) throw Failure(kFailed, head + std::strerror(errno));
    if (S_ISDIR(info.st_mode)) throw Failure(kFailed, head + "is a directory");
    if (!S_ISREG(info.st_mode)) throw Failure(kFailed, head + "not a regular file");
    if (info.st_size == 0) throw Failure(kFailed, head + "not an image file (it is empty)");
    return InputBytes::File(file->get(), static_cast<std::uint64_t>(info.st_size));
}

// The decoders believe a length field and allocate what it claims before reading; a
// layout that the bytes cannot back is refused here, before any decoder sees it. Returns
// the bytes the decoder reads: a PNG without its damaged ancillary chunks.
InputBytes CheckLayouts(InputBytes bytes, const OpenOptions& options, const std::string& head, SourceImage& source) {
    if (auto damage = CheckPngChunks(bytes, options.failOn != VIPS_FAIL_ON_NONE, options.failOn >= VIPS_FAIL_ON_WARNING))
        throw Failure(kFailed, head + "damaged or truncated PNG (" + *damage + ")");
    // An ancillary chunk that fails its check is left out, as libpng's own rule has it: the
    // decoder would otherwise take its damaged contents (a profile, a text) as they are.
    if (auto repaired = DropDamagedPngChunks(bytes)) {
        source.droppedChunks = std::move(repaired->dropped);
        source.memory = std::make_shared<std::vector<std::uint8_t>>(std::move(repaired->bytes));
        bytes = InputBytes::Memory(source.memory->data(), source.memory->size());
    }
    if (auto damage = CheckBmpLayout(bytes)) throw Failure(kFailed, head + "damaged or truncated BMP (" + *damage + ")");
    if (auto damage = CheckPnmLayout(bytes)) throw Failure(kFailed, head + "damaged or truncated PNM (" + *damage + ")");
    if (auto damage = CheckGifLayout(bytes, options.failOn != VIPS_FAIL_ON_NONE))
        throw Failure(kFailed, head + "damaged or truncated GIF (" + *damage + ")");
    if (auto damage = CheckTiffLayout(bytes, options.failOn != VIPS_FAIL_ON_NONE))
        throw Failure(kFailed, head + "damaged or truncated TIFF (" + *damage + ")");
    return bytes;
}

// libvips' loader class for the input; `bytes` become what that loader reads.
const char* FindLoader(const std::string& path, const std::string& head, SourceImage& source, InputBytes& bytes,
                       ErrorSink& errors) {
    // libvips asks cfitsio whether a file it has no other loader for is FITS, and cfitsio
    // unpacks a compressed file whole in memory to answer: a gzip of one megabyte costs a
    // gigabyte, a zip header a malloc of what it claims. Of compressed files only an SVG
    // (svgz) is read, and libvips asks its reader before FITS'.
    if (!source.memory)
        if (const std::string packed = CompressedContainer(bytes);
            !packed.empty() && !vips_foreign_is_a("svgload", path.c_str())) {
            vips_error_clear();
            errors.Take();
            throw Failure(kFailed, head + "not an image file (" + packed + "-compressed)");
        }

    // libvips' own reader of plain PBM wants white space between pixels, which the format
    // does not: it reads the binary PBM of the same pixels instead.
    const char* loaderClass = nullptr;
    if (auto plain = PlainPbmAsBinary(bytes)) {
        if (!plain->damage.empty()) throw Failure(kFailed, head + "damaged or truncated PNM (" + plain->damage + ")");
        source.memory = std::make_shared<std::vector<std::uint8_t>>(std::move(plain->bytes));
        bytes = InputBytes::Memory(source.memory->data(), source.memory->size());
        loaderClass = "ppmload_source";
    } else {
        loaderClass = source.memory ? vips_foreign_find_load_buffer(source.memory->data(), source.memory->size())
                                    : vips_foreign_find_load(path.c_str());
    }
    if (loaderClass == nullptr) {
        vips_error_clear();
        errors.Take();
        const std::string known = RecogniseFormat(bytes);
        if (known.empty()) throw Failure(kFailed, head + "not an image file");
        throw Failure(kFailed, head + "a format that is not read (" + known + ")");
    }
    return loaderClass;
}

// The loader, and the decoder's kind told to whoever asked (a child process, which says
// it of a decoder that crashes).
void UseLoader(SourceImage& source, const std::string& nickname, const OpenOptions& options) {
    source.SetLoader(nickname);
    if (options.onDecoder == nullptr) return;
    if (source.throughImageMagick) options.onDecoder("ImageMagick");
    else if (source.format != Format::kOther) options.onDecoder(Traits(source.format).kind);
}

// The image through the source's loader: `pages` of them (-1: all), header only; the
// pixels come as the pipeline pulls them.
VImage Load(const SourceImage& source, const std::string& path, const OpenOptions& options, int pages) {
    const FormatTraits& traits = Traits(source.format);
    // Random access is for turning, which a decoder that turns the picture itself never
    // needs; libvips' HEIF reader under it fills a failed decode with black, silently.
    const bool random = options.randomAccess && !traits.decoderTurns;
    auto* o = VImage::option()
                  ->set("access", random ? VIPS_ACCESS_RANDOM : VIPS_ACCESS_SEQUENTIAL)
                  ->set("fail_on", options.failOn);
    if (traits.loaderReadsPages) o->set("n", pages);
    if ((traits.loaderReadsPages || source.throughImageMagick) && options.page > 0) o->set("page", options.page);
    VipsBlob* blob = nullptr;
    std::optional<vips::VSource> from;
    if (source.memory && std::string_view(source.loader).ends_with("_source")) {
        // The source only points at the bytes; `source.memory` keeps them.
        from = vips::VSource::new_from_memory(source.memory->data(), source.memory->size());
        o->set("source", *from);
    } else if (source.memory) {
        // The blob only points at the bytes; `source.memory` keeps them.
        blob = vips_blob_new(nullptr, source.memory->data(), source.memory->size());
        o->set("buffer", blob);
    } else {
        o->set("filename", path.c_str());
    }
    VImage out;
    o->set("out", &out);
    try {
        VImage::call(source.loader.c_str(), o);
    } catch (...) {
        if (blob != nullptr) vips_area_unref(VIPS_AREA(blob));
        throw;
    }
    if (blob != nullptr) vips_area_unref(VIPS_AREA(blob));
    return out;
}

// The image loaded into `source.image`, through libvips' loader and, for what it does not
// read, the others that may. Returns "" when loaded, else the last decoder's reason.
std::string LoadWithFallbacks(SourceImage& source, const std::string& path, const OpenOptions& options,
                              const char* loaderClass, ErrorSink& errors) {
    const char* magickLoader = ImageMagickLoader(source.memory != nullptr);
    const bool wantPages = options.allPages && Traits(source.format).loaderReadsPages;
    std::string reason;
    try {
        source.image = Load(source, path, options, wantPages ? -1 : 1);
    } catch (const VError&) {
        reason = TakeVipsError(errors);
    }
    if (!reason.empty() && wantPages) {
        // Pages of different sizes cannot be stacked: the first page alone, said aloud.
        try {
            source.image = Load(source, path, options, 1);
            source.pagesDropped = source.image.get_typeof("n-pages") != 0 && source.image.get_int("n-pages") > 1;
            if (source.pagesDropped) reason.clear();
        } catch (const VError&) {
            TakeVipsError(errors);
        }
    }
    // What libvips' own decoders do not read, ImageMagick may (deep and floating point
    // TIFF samples, some BMP codings).
    if (!reason.empty() && Classify(reason) == Refusal::kNotRead && !source.throughImageMagick) {
        LoadVipsModules();
        const std::string native = source.loader;
        UseLoader(source, magickLoader, options);
        try {
            source.image = Load(source, path, options, 1);
            reason.clear();
        } catch (const VError&) {
            TakeVipsError(errors);
            UseLoader(source, native, options);
        }
    }
    // ImageMagick's HEIF reader hands libvips YCbCr, which its ImageMagick loader does not
    // take, and does not know a HEIF in memory: libheif itself then, for a file libvips'
    // reader declined (in this open or an earlier one), the picture in the size its crop
    // and turn make.
    if (!reason.empty() && FormatOfLoader(LoaderNickname(loaderClass)) == Format::kHeif &&
        (source.throughImageMagick || Classify(reason) == Refusal::kNotRead)) {
        UseLoader(source, LoaderNickname(loaderClass), options);
        if (auto shown = ReadHeifAsShown(path, source.memory.get(), options.maxPixels)) {
            source.image = *shown;
            TakeVipsError(errors);
            reason.clear();
        }
    }
    // libtiff's RGBA reader here reads the first page only.
    if (!reason.empty() && Classify(reason) == Refusal::kNotRead && source.format == Format::kTiff && !source.memory &&
        options.page == 0) {
        if (auto rgba = ReadTiffAsRgba(path, options.maxPixels)) {
            source.image = *rgba;
            TakeVipsError(errors);
            reason.clear();
        }
    }
    return reason;
}

// The encoder settings the file was written with, which libvips does not report, and
// the parallel decoders for a baseline JPEG and a TIFF of strips.
void ProbeEncoderSettings(SourceImage& source, const std::string& path, const InputBytes& bytes,
                          const OpenOptions& options, JpegBandsAhead* ahead) {
    switch (source.format) {
        case Format::kJpeg:
            source.jpeg = ProbeJpeg(bytes);
            // A baseline JPEG decodes on every core: strip by strip, or whole where the
            // pipeline reads rows out of order (libvips' own decoder holds the whole then too).
            if (!source.throughImageMagick && source.pages == 1)
                if (auto parallel = DecodeJpegInParallel(source.image, bytes, options.randomAccess, ahead)) {
                    source.image = parallel->image;
                    source.jpegBands = parallel->bands;
                    source.jpegReader = parallel->reader;
                }
            break;
        case Format::kTiff:
            source.tiff = ProbeTiff(bytes);
            if (source.tiff) RestoreTiffIptc(source.image, source.tiff->iptc);
            // The first page of 8-bit RGB strips decodes on several cores, as a JPEG does;
            // libtiff's warnings, which --fail-on warning refuses, are libvips' reader's to hear.
            if (!source.throughImageMagick && source.pages == 1 && options.page == 0 &&
                options.failOn != VIPS_FAIL_ON_WARNING)
                if (auto parallel = DecodeTiffInParallel(source.image, path, source.memory, options.randomAccess))
                    source.image = *parallel;
            break;
        case Format::kWebp:
            source.losslessWebp = IsLosslessWebp(bytes);
            break;
        default:
            break;
    }
}

}  // namespace

SourceImage OpenImage(const std::string& path, const OpenOptions& options, ErrorSink& errors) {
    ScopedErrorSink capture(&errors);
    SourceImage source;
    source.name = DisplayName(path);
    const std::string head = source.name + ": cannot read " + options.what + ": ";

    std::optional<FileDescriptor> file;
    InputBytes bytes = OpenInputBytes(path, options, head, source, file);
    source.fileBytes = bytes.size();
    bytes = CheckLayouts(bytes, options, head, source);
    // No module's loader claims a JPEG: any other file may be a module's.
    std::uint8_t start[3] = {};
    if (options.imageMagick || !bytes.Read(0, start, sizeof start) || !StartsAsJpeg(start, sizeof start))
        LoadVipsModules();
    // A JPEG's scan is read and indexed for the parallel decoder beside libvips' open.
    std::optional<JpegBandsAhead> ahead;
    if (!options.imageMagick && StartsAsJpeg(start, sizeof start)) ahead.emplace(bytes);
    const char* loaderClass = FindLoader(path, head, source, bytes, errors);
    UseLoader(source, options.imageMagick ? ImageMagickLoader(source.memory != nullptr) : LoaderNickname(loaderClass),
              options);
    source.kind = Traits(source.format).kind;
    if (source.format == Format::kOther) {
        source.kind = RecogniseFormat(bytes);
        if (source.kind.empty()) source.kind = "image";
    }
    // Loaders that declined the file while libvips looked for one leave their words.
    vips_error_clear();
    errors.Take();

    if (const std::string reason = LoadWithFallbacks(source, path, options, loaderClass, errors); !reason.empty())
        throw Failure(kFailed, ReadRefusal(source, reason, options.what));

    const VImage& image = source.image;
    source.pageHeight = vips_image_get_page_height(image.get_image());
    source.pages = source.pageHeight > 0 ? image.height() / source.pageHeight : 1;
    const std::uint64_t pixels = static_cast<std::uint64_t>(image.width()) * static_cast<std::uint64_t>(image.height());
    if (pixels > options.maxPixels)
        throw Failure(kFailed, head + "too large (" + std::to_string(image.width()) + "x" +
                                   std::to_string(image.height()) + " pixels, more than --max-pixels " +
                                   std::to_string(options.maxPixels) + ")");
    ProbeEncoderSettings(source, path, bytes, options, ahead ? &*ahead : nullptr);
    // What libvips does not read of the file's metadata; the mask's is never written.
    if (std::string(options.what) != "mask") {
        const std::string missing =
            CompleteMetadata(source.image, source.format, path, source.memory.get(), bytes);
        if (!missing.empty()) source.metadataWarning = "warning: " + source.name + ": " + missing;
    }
    return source;
}

void SourceImage::SetLoader(const std::string& nickname) {
    loader = nickname;
    format = FormatOfLoader(nickname);
    throughImageMagick = IsImageMagickLoader(nickname);
}

std::string DecoderDamage(const SourceImage& source, ErrorSink& errors, VipsFailOn failOn) {
    // libjpeg only warns of corrupt entropy data, and decodes on into grey: damage all the
    // same, refused like the other decoders' errors.
    if (failOn < VIPS_FAIL_ON_ERROR || source.format != Format::kJpeg) return "";
    // Junk between header markers leaves the picture whole; in the scan it does not.
    bool damaged = errors.Mentions("Premature end") || errors.Mentions("premature end") ||
                   errors.Mentions("bad Huffman") || errors.Mentions("instead of RST");
    for (int marker = 0xd0; marker <= 0xd9 && !damaged; ++marker) {
        char text[40];
        std::snprintf(text, sizeof text, "extraneous bytes before marker 0x%02x", marker);
        damaged = errors.Mentions(text);
    }
    return damaged ? errors.Take() : "";
}

}  // namespace hsvadjust
