/*
 * Turns an image, with what is known of its source file, into an encoded output file. OutputFormat
 * settles a format name, SaverOptions derives libvips settings from it, and WriteImage takes one
 * of three routes: bytes gathered in memory, the strip PNG writer, or a libvips saver on a
 * temporary file's descriptor. On each route the veto is asked after the pixels have passed and
 * before the result is put in place. Encoding trouble comes back as a reason string, with an empty
 * string for success, while an unknown format is thrown as Failure.
 */
#include "image_save.h"

#include <fcntl.h>
#include <zlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "failure.h"
#include "interrupt.h"
#include "output_file.h"
#include "codec/png_writer.h"
#include "tsan_sync.h"
#include "vips_errors.h"

namespace hsvadjust {

namespace {

using vips::VImage;
using vips::VOption;

struct FormatName {
    const char* extension;
    const char* format;
};
// Several extensions may share one format name, and the name is what the rest of the code
// compares. A format added here also needs an entry in SaverSuffix unless a dot plus its name is
// already the suffix.
constexpr FormatName kFormats[] = {
    {"jpg", "jpeg"}, {"jpeg", "jpeg"}, {"jpe", "jpeg"}, {"jfif", "jpeg"}, {"png", "png"},   {"webp", "webp"},
    {"tif", "tiff"}, {"tiff", "tiff"}, {"gif", "gif"},  {"heic", "heif"}, {"heif", "heif"}, {"avif", "avif"},
    {"jxl", "jxl"},  {"jp2", "jp2k"},  {"j2k", "jp2k"}, {"ppm", "ppm"},   {"pnm", "ppm"},   {"bmp", "bmp"},
};

// The suffix libvips picks a saver by.
const char* SaverSuffix(const std::string& format) {
    if (format == "jpeg") return ".jpg";
    if (format == "heif") return ".heic";
    if (format == "avif") return ".avif";
    if (format == "jp2k") return ".jp2";
    // Null makes WriteImage use a dot plus the format name, so "webp" becomes ".webp".
    return nullptr;
}

int TiffCompression(int tag) {
    switch (tag) {
        case 1:
            return VIPS_FOREIGN_TIFF_COMPRESSION_NONE;
        case 5:
            return VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
        case 7:
            return VIPS_FOREIGN_TIFF_COMPRESSION_JPEG;
        // Two tag values are in use for Deflate, so both lead to the same coding.
        case 8:
        case 32946:
            return VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
        case 32773:
            return VIPS_FOREIGN_TIFF_COMPRESSION_PACKBITS;
        case 34712:
            return VIPS_FOREIGN_TIFF_COMPRESSION_JP2K;
        case 50000:
            return VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD;
        case 50001:
            return VIPS_FOREIGN_TIFF_COMPRESSION_WEBP;
        default:
            // Fax codings hold only one bit per pixel, LZMA has no libvips writer: the
            // nearest lossless coding that every reader knows.
            return VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
    }
}

// The list is made on the heap. A libvips call that receives it also frees it; a caller that makes
// no such call must delete it. Negative quality or compression means the user gave none.
VOption* SaverOptions(const VImage& image, const SourceImage& source, const WriteChoices& choices) {
    VOption* o = VImage::option()->set("strip", choices.strip);
    const std::string& f = choices.format;
    if (f == "jpeg") {
        int quality = 90;
        bool subsample = false;
        if (source.jpeg) {
            if (source.jpeg->quality) quality = *source.jpeg->quality;
            subsample = source.jpeg->chromaSubsampled;
            o->set("interlace", source.jpeg->progressive);
        } else {
            subsample = false;
        }
        // An explicit quality replaces the source's estimate. A source estimated at 75 gives 75
        // without the option and 60 with --quality 60; 0 is raised to 1, the lowest value the
        // saver takes.
        if (choices.quality >= 0) quality = std::max(1, choices.quality);
        o->set("Q", quality);
        // Auto lets libvips decide by quality: it subsamples below 90, so a non-JPEG source at the
        // default 90 keeps full chroma.
        o->set("subsample_mode", source.jpeg ? (subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF)
                                             : VIPS_FOREIGN_SUBSAMPLE_AUTO);
        // Where transparency cannot be kept, it is laid over white.
        o->set("background", std::vector<double>{255.0});
    } else if (f == "png") {
        o->set("compression", choices.compression >= 0 ? choices.compression : 6);
        o->set("filter", VIPS_FOREIGN_PNG_FILTER_ALL);
    } else if (f == "webp") {
        // Quality 100 means lossless, as in other tools' WebP writers.
        const bool lossless = choices.quality >= 0 ? choices.quality == 100 : source.losslessWebp;
        o->set("lossless", lossless);
        // An explicit quality outweighs the source: 99 turns a lossless WebP into a lossy one at Q
        // 99. Without one, a lossy or non-WebP source gets 90.
        if (!lossless) o->set("Q", choices.quality >= 0 ? choices.quality : 90);
    } else if (f == "tiff") {
        if (source.tiff) {
            const int compression = TiffCompression(source.tiff->compression);
            o->set("compression", compression);
            // The predictor is set just for the codings that can use one. The test is on the
            // mapped coding, so a fax input that fell back to LZW passes here too. Source
            // predictors 2 and 3 both become horizontal differencing.
            if (compression == VIPS_FOREIGN_TIFF_COMPRESSION_LZW || compression == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ||
                compression == VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD)
                o->set("predictor", source.tiff->predictor == 2 || source.tiff->predictor == 3
                                        ? VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL
                                        : VIPS_FOREIGN_TIFF_PREDICTOR_NONE);
            // Associated alpha means colours stored already multiplied by alpha, and four bands
            // are colour plus that alpha.
            if (source.tiff->associatedAlpha && image.bands() == 4) o->set("premultiply", true);
            if (source.tiff->bigTiff) o->set("bigtiff", true);
        }
        if (choices.quality >= 0) o->set("Q", std::max(1, choices.quality));
        // A classic TIFF addresses 4 GiB.
        if (static_cast<double>(image.width()) * image.height() * image.bands() > 3.9e9) o->set("bigtiff", true);
    } else if (f == "heif" || f == "avif") {
        o->set("compression", f == "avif" ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC);
        // With no explicit quality, Q stays unset and libvips applies its own default for the
        // format.
        if (choices.quality >= 0) o->set("Q", std::max(1, choices.quality));
    } else if (f == "jxl" || f == "jp2k") {
        if (choices.quality >= 0) o->set("Q", std::max(1, choices.quality));
    } else if (f == "ppm") {
        // PPM has no alpha channel, so transparent pixels are flattened over white.
        o->set("background", std::vector<double>{255.0});
        // PPM holds no metadata; unstripped, libvips writes the time of writing as a
        // comment, and the same image would never give the same file twice.
        o->set("strip", true);
    } else if (f == "bmp") {
        // The in-memory ImageMagick saver sees no file name, so it must be told the format.
        o->set("format", "bmp");
    }
    return o;
}


// EXIF's IFD0 Orientation set to `orientation` in a TIFF-structured block (after an
// optional "Exif\0\0"). False when the block has no Orientation entry to set: adding one
// means rewriting the directory, which libvips' own writer does.
bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation) {
    // Offsets inside the block count from its byte-order mark, not from the optional six-byte
    // prefix, so base is added back when exif itself is indexed.
    std::size_t base = exif.size() >= 6 && std::memcmp(exif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
    if (exif.size() < base + 8) return false;
    const std::uint8_t* t = exif.data() + base;
    const bool little = t[0] == 'I';
    auto u16 = [&](std::size_t at) {
        return static_cast<unsigned>(little ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1]);
    };
    auto u32 = [&](std::size_t at) {
        return little ? std::uint32_t{t[at]} | std::uint32_t{t[at + 1]} << 8 | std::uint32_t{t[at + 2]} << 16 |
                            std::uint32_t{t[at + 3]} << 24
                      : std::uint32_t{t[at]} << 24 | std::uint32_t{t[at + 1]} << 16 | std::uint32_t{t[at + 2]} << 8 |
                            std::uint32_t{t[at + 3]};
    };
    const std::size_t size = exif.size() - base;
    const std::uint32_t ifd = u32(4);
    if (ifd + 2 > size) return false;
    const unsigned count = u16(ifd);
    for (unsigned i = 0; i < count; ++i) {
        // A directory is a two-byte count followed by 12-byte entries: tag at 0, type at 2, count
        // at 4, value at 8. With ifd = 8, the first entry is at 10, its value at 18, and the
        // second entry at 22.
        const std::size_t entry = ifd + 2 + 12 * i;
        if (entry + 12 > size) return false;
        // 0x0112 is Orientation and type 3 a 16-bit SHORT; an entry of another type is passed
        // over, as the write below fills two bytes.
        if (u16(entry) != 0x0112 || u16(entry + 2) != 3) continue;
        std::uint8_t* value = exif.data() + base + entry + 8;
        // A SHORT sits in the first two bytes of the value field in the block's own byte order:
        // orientation 6 is stored as 06 00 in a little-endian block and 00 06 in a big-endian one.
        value[little ? 0 : 1] = static_cast<std::uint8_t>(orientation);
        value[little ? 1 : 0] = 0;
        return true;
    }
    // A missing entry already means orientation 1, so that value needs no edit and counts as
    // success.
    return orientation == 1;
}

// Copies the field, because the pointer libvips returns still belongs to the image. An absent
// field and one that is not a blob both give an empty vector.
std::vector<std::uint8_t> BlobBytes(const VImage& image, const char* name) {
    const void* data = nullptr;
    size_t length = 0;
    if (image.get_typeof(name) == 0 || vips_image_get_blob(image.get_image(), name, &data, &length) != 0) return {};
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    return std::vector<std::uint8_t>(bytes, bytes + length);
}

// What the PNG writer carries, from the image's fields; nullopt when the EXIF block
// needs an orientation entry it does not have.
std::optional<PngMetadata> PngMetadataOf(const VImage& image, bool strip) {
    PngMetadata metadata;
    // Stripping returns empty metadata rather than nullopt, so a stripped image can still use the
    // parallel writer whatever its orientation.
    if (strip) return metadata;
    const std::vector<std::uint8_t> icc = BlobBytes(image, VIPS_META_ICC_NAME);
    metadata.icc = icc;
    metadata.exif = BlobBytes(image, VIPS_META_EXIF_NAME);
    // An EXIF block that is no TIFF structure (a damaged one) has nothing a reader could use.
    const std::size_t start = metadata.exif.size() >= 6 && std::memcmp(metadata.exif.data(), "Exif\0\0", 6) == 0 ? 6 : 0;
    if (metadata.exif.size() < start + 8 ||
        (std::memcmp(metadata.exif.data() + start, "II*\0", 4) != 0 && std::memcmp(metadata.exif.data() + start, "MM\0*", 4) != 0))
        metadata.exif.clear();
    // The image's own field decides, and the EXIF block is altered to agree with it, so the two
    // cannot contradict each other in the output.
    const int orientation = image.get_typeof(VIPS_META_ORIENTATION) != 0 ? image.get_int(VIPS_META_ORIENTATION) : 1;
    if (!metadata.exif.empty() && !SetExifOrientation(metadata.exif, orientation)) return std::nullopt;
    // Here the orientation would have to live in an EXIF block that does not exist, so the image
    // is left to libvips.
    if (metadata.exif.empty() && orientation != 1) return std::nullopt;
    const std::vector<std::uint8_t> xmp = BlobBytes(image, VIPS_META_XMP_NAME);
    metadata.xmp.assign(xmp.begin(), xmp.end());
    vips_image_map(
        image.get_image(),
        [](VipsImage*, const char* name, GValue* value, void* a) -> void* {
            // "png-comment-<n>-<key>" holds a text chunk's value.
            const std::string field(name);
            static const std::string kComment = "png-comment-";
            // The search starts after the prefix, so it finds the dash behind the number. In
            // "png-comment-0-Title" that dash is at index 13 and the key is "Title"; later dashes
            // stay part of the key.
            const std::size_t dash = field.rfind(kComment, 0) == 0 ? field.find('-', kComment.size()) : std::string::npos;
            if (dash != std::string::npos && G_VALUE_HOLDS_STRING(value) && g_value_get_string(value) != nullptr)
                static_cast<PngMetadata*>(a)->text.emplace_back(field.substr(dash + 1), g_value_get_string(value));
            // A null return makes vips_image_map go on to the next field.
            return nullptr;
        },
        &metadata);
    return metadata;
}

// Carries the writer into the C callback and the text of a caught exception back out.
struct PngPull {
    PngStripWriter* writer;
    std::string failure;
};

// libvips hands the rows over in order, a band at a time, on one thread.
int AddPngRows(VipsRegion* region, VipsRect* area, void* a) {
    auto* pull = static_cast<PngPull*>(a);
    PipelineBufferScope handOver;
    try {
        // The line skip is the byte distance between row starts in the region, which can be more
        // than the width of one row.
        pull->writer->AddRows(VIPS_REGION_ADDR(region, area->left, area->top),
                              static_cast<std::ptrdiff_t>(VIPS_REGION_LSKIP(region)), area->height);
        return 0;
    } catch (const std::exception& e) {
        // An exception must not unwind through libvips' C frames, so its text is kept and -1 makes
        // the sink stop with an error.
        pull->failure = e.what();
        return -1;
    }
}

// The image through the parallel PNG writer into `sink`. Returns "" or the reason; the
// caller discards what was written. nullopt: this image is for libvips' own writer.
std::optional<std::string> WriteParallelPng(const VImage& image, const WriteChoices& choices, const PngSink& sink,
                                            ErrorSink& errors) {
    const std::optional<PngMetadata> metadata = PngMetadataOf(image, choices.strip);
    // This is the one place that returns nullopt, before any byte reaches the sink, so the libvips
    // saver can start on an empty file.
    if (!metadata || image.format() != VIPS_FORMAT_UCHAR || image.bands() < 1 || image.bands() > 4) return std::nullopt;
    // The resolution in a pHYs chunk right after IHDR, as libvips' own writer keeps it:
    // the writer makes the other chunks.
    std::string phys;
    {
        auto be32 = [](std::uint32_t v) {
            return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                               static_cast<char>(v)};
        };
        // libvips keeps pixels per millimetre and pHYs wants whole pixels per metre. 72 dpi is
        // about 2.8346, giving 2834.6, and adding 0.5 before truncation yields 2835. The upper
        // bound is PNG's limit of 31 bits for an integer.
        const auto perMetre = [](double perMillimetre) {
            return static_cast<std::uint32_t>(std::clamp(perMillimetre * 1000.0 + 0.5, 1.0, 2147483647.0));
        };
        // The final byte 1 names the metre as the unit. The CRC covers the chunk type as well as
        // the data, hence one string for both.
        const std::string body = "pHYs" + be32(perMetre(image.xres())) + be32(perMetre(image.yres())) + '\1';
        const auto crc = static_cast<std::uint32_t>(
            crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
        // The length counts data alone: 4 + 4 + 1 = 9.
        phys = be32(9) + body + be32(crc);
    }
    // The signature is 8 bytes; the IHDR chunk is 25: length 4, type 4, data 13, CRC 4.
    constexpr std::size_t kSignatureAndHeader = 8 + 25;
    std::size_t written = 0;
    // Splices the chunk in at byte 33 however the writer cuts its output. A first call of 100
    // bytes sends 33, then the chunk, then the other 67. Once written has reached 33 the branch
    // cannot be taken again.
    const PngSink withResolution = [&](const std::uint8_t* data, std::size_t size) {
        if (written < kSignatureAndHeader && written + size >= kSignatureAndHeader) {
            const std::size_t head = kSignatureAndHeader - written;
            sink(data, head);
            sink(reinterpret_cast<const std::uint8_t*>(phys.data()), phys.size());
            data += head;
            size -= head;
            written += head;
        }
        written += size;
        if (size > 0) sink(data, size);
    };
    PngWriteOptions options;
    options.compression = choices.compression >= 0 ? choices.compression : 6;
    options.threads = std::max(1, vips_concurrency_get());
    try {
        PngStripWriter writer(withResolution, PngHeader{image.width(), image.height(), image.bands(), 8}, *metadata,
                              options);
        PngPull pull{&writer, ""};
        // The writer, made here, is fed from libvips' threads.
        ReleasePipelineBuffers();
        if (vips_sink_disc(image.get_image(), AddPngRows, &pull) != 0) {
            const std::string why = TakeVipsError(errors);
            // libvips' own message comes first, as it can name a decoder's error; the writer's
            // text serves when there is none. The last text keeps a failure from looking like the
            // empty string of success.
            return !why.empty() ? why : !pull.failure.empty() ? pull.failure : std::string("the PNG writer failed");
        }
        PipelineBufferScope handOver;
        // Must follow the last row. A failure here is caught below and returned as a reason.
        writer.Finish();
    } catch (const std::exception& e) {
        return std::string(e.what());
    }
    return std::string();
}

}  // namespace

std::string OutputFormat(const std::string& path, const std::string& format) {
    std::string chosen = format;
    if (chosen.empty()) {
        const std::string extension = std::filesystem::path(path).extension().string();
        // The extension includes its dot, so both "photo" and "photo." are refused, as is "-" for
        // standard output unless a format was given.
        if (extension.size() < 2)
            throw Failure(kUsage, path + ": no file extension to choose the output format (give --format EXT)");
        chosen = extension.substr(1);
    }
    // The cast matters because tolower is undefined for negative char values other than EOF.
    for (auto& c : chosen) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Allows a leading dot in the option: ".JPG" becomes "jpg" and then matches "jpeg".
    if (!chosen.empty() && chosen[0] == '.') chosen.erase(0, 1);
    for (const auto& known : kFormats)
        if (chosen == known.extension) return known.format;
    std::string list;
    for (const auto& known : kFormats) list += std::string(" ") + known.extension;
    throw Failure(kUsage, (format.empty() ? path : "--format " + format) + ": cannot write the format '" + chosen +
                              "' (known:" + list + ")");
}

// Expects a name as OutputFormat returns it: "jpeg" gives true, the extension "jpg" false. TIFF is
// included because some of its codings, such as JPEG, are lossy.
bool FormatTakesQuality(const std::string& format) {
    return format == "jpeg" || format == "webp" || format == "heif" || format == "avif" || format == "jxl" ||
           format == "jp2k" || format == "tiff";
}

bool FormatHoldsPages(const std::string& format) { return format == "gif" || format == "webp" || format == "tiff"; }

bool FormatHoldsOrientation(const std::string& format) {
    return format == "jpeg" || format == "png" || format == "webp" || format == "tiff";
}

std::string WriteImage(const VImage& image, const SourceImage& source, const WriteChoices& choices,
                       const std::string& path, ErrorSink& errors, const std::function<std::string()>& veto) {
    ScopedErrorSink capture(&errors);
    const std::string suffix = SaverSuffix(choices.format) != nullptr ? SaverSuffix(choices.format) : "." + choices.format;
    VOption* options = SaverOptions(image, source, choices);

    // BMP goes through ImageMagick, which writes whole files only.
    const bool wholeFile = choices.format == "bmp" || path == "-";
    if (wholeFile) {
        std::string bytes;
        try {
            if (choices.format == "bmp") {
                VipsBlob* blob = image.magicksave_buffer(options);
                size_t size = 0;
                const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
                bytes.assign(data, size);
                // The bytes have been copied, so the reference the call returned can be dropped.
                vips_area_unref(VIPS_AREA(blob));
            } else {
                vips::VTarget target = vips::VTarget::new_to_memory();
                image.write_to_target(suffix.c_str(), target, options);
                VipsBlob* blob = nullptr;
                // g_object_get hands out a reference of its own to the blob, which is why it is
                // released after the copy.
                g_object_get(target.get_target(), "blob", &blob, nullptr);
                size_t size = 0;
                const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
                bytes.assign(data, size);
                vips_area_unref(VIPS_AREA(blob));
            }
        } catch (const vips::VError&) {
            std::string why = TakeVipsError(errors);
            // An empty string would tell the caller the file was written, so a silent failure
            // needs a text.
            return why.empty() ? "the saver failed" : why;
        }
        // Checked before the veto, so an interrupted run ends as interrupted and puts nothing in
        // place.
        if (Interrupted()) throw Failure(kInterrupted, "");
        if (std::string why = veto(); !why.empty()) return why;
        WriteFileAtomically(path, bytes);
        return "";
    }

    TemporaryFile file(path);
    if (choices.format == "png") {
        const int fd = file.fd();
        const PngSink sink = [fd](const std::uint8_t* data, std::size_t size) {
            try {
                WriteAll(fd, data, size);
            } catch (const std::system_error& e) {
                // The message is rebuilt without the exception's own prefix. It then reaches the
                // user as a reason string, through the row callback or through the catch around
                // the writer.
                throw std::runtime_error(std::string("cannot write: ") + std::strerror(e.code().value()));
            }
        };
        // Nullopt falls through to the libvips saver below, which still needs the options; any
        // string means this writer took the image.
        if (const std::optional<std::string> why = WriteParallelPng(image, choices, sink, errors)) {
            // The parallel writer reads its settings from choices, so no libvips call has taken
            // over this list.
            delete options;
            if (!why->empty()) {
                file.Discard();
                return *why;
            }
            if (std::string vetoed = veto(); !vetoed.empty()) return vetoed;
            file.Commit();
            return "";
        }
    }
    try {
        // Serves the other formats and the PNG images declined above; the saver writes straight to
        // the temporary file's descriptor.
        vips::VTarget target = vips::VTarget::new_to_descriptor(file.fd());
        image.write_to_target(suffix.c_str(), target, options);
    } catch (const vips::VError&) {
        std::string why = TakeVipsError(errors);
        file.Discard();
        return why.empty() ? "the saver failed" : why;
    }
    if (std::string why = veto(); !why.empty()) return why;
    file.Commit();
    return "";
}

}  // namespace hsvadjust
