#include "pipeline/output_plan.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include "cli/failure.h"
#include "cli/interrupt.h"
#include "metadata/metadata.h"

namespace hsvadjust {

namespace {

// The written format of the same kind as the input, or kOther. ImageMagick's loader
// reads some (BMP), which the kind still names.
Format WrittenFormatOf(const SourceImage& source) {
    if (Traits(source.format).saver != Saver::kNone) return source.format;
    for (int f = 0; f < static_cast<int>(Format::kOther); ++f) {
        const FormatTraits& traits = Traits(static_cast<Format>(f));
        if (traits.saver != Saver::kNone && source.kind == traits.kind) return traits.format;
    }
    return Format::kOther;
}

// The output's format, once the input is known to be an image file.
Format SettledFormat(const Job& job, const SourceImage& source) {
    if (!job.formatRefusal.empty()) throw Failure(kFailed, job.formatRefusal);
    if (!job.formatFromInput) return job.format;
    const Format own = WrittenFormatOf(source);
    if (own == Format::kOther)
        throw Failure(kFailed, (job.output == "-" ? std::string("standard output") : job.output) + ": " +
                                   source.kind + " is not written: give the output format with --format EXT");
    return own;
}

int TiffCompression(int tag) {
    switch (tag) {
        case 1:
            return VIPS_FOREIGN_TIFF_COMPRESSION_NONE;
        case 5:
            return VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
        case 7:
            return VIPS_FOREIGN_TIFF_COMPRESSION_JPEG;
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

// libvips' saver written like the input: its quality, sampling and coding where the
// input's format is the output's, else our default of 90.
SaverSettings SaverSettingsFor(Format format, const SourceImage& source, const WriteChoices& choices) {
    SaverSettings s;
    const std::optional<int> given =
        choices.quality >= 0 ? std::optional<int>(std::max(1, choices.quality)) : std::nullopt;
    switch (format) {
        case Format::kJpeg: {
            int quality = kDefaultQuality;
            bool subsample = false;
            if (source.jpeg) {
                if (source.jpeg->quality) quality = *source.jpeg->quality;
                subsample = source.jpeg->chromaSubsampled;
                s.interlace = source.jpeg->progressive;
            }
            s.quality = given.value_or(quality);
            s.subsample = source.jpeg ? (subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF)
                                      : VIPS_FOREIGN_SUBSAMPLE_AUTO;
            // Where transparency cannot be kept, it is laid over white.
            s.whiteBackground = true;
            break;
        }
        case Format::kPng:
            s.compression = choices.compression >= 0 ? choices.compression : 6;
            s.pngAllFilters = true;
            break;
        case Format::kWebp: {
            // Quality 100 means lossless, as in other tools' WebP writers.
            const bool lossless = choices.quality >= 0 ? choices.quality == 100 : source.losslessWebp;
            s.lossless = lossless;
            if (!lossless) s.quality = choices.quality >= 0 ? choices.quality : kDefaultQuality;
            break;
        }
        case Format::kTiff:
            if (source.tiff) {
                const int compression = TiffCompression(source.tiff->compression);
                s.compression = compression;
                if (compression == VIPS_FOREIGN_TIFF_COMPRESSION_LZW ||
                    compression == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ||
                    compression == VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD)
                    s.predictor = source.tiff->predictor == 2 || source.tiff->predictor == 3
                                      ? VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL
                                      : VIPS_FOREIGN_TIFF_PREDICTOR_NONE;
                s.premultiplyAlpha = source.tiff->associatedAlpha;
                s.bigTiff = source.tiff->bigTiff;
            }
            // Used by JPEG and WebP compression alone.
            s.quality = given.value_or(kDefaultQuality);
            s.bigTiffWhenLarge = true;
            break;
        case Format::kHeif:
        case Format::kAvif:
            s.compression =
                format == Format::kAvif ? VIPS_FOREIGN_HEIF_COMPRESSION_AV1 : VIPS_FOREIGN_HEIF_COMPRESSION_HEVC;
            s.quality = given.value_or(kDefaultQuality);
            break;
        case Format::kJxl:
        case Format::kJp2k:
            s.quality = given.value_or(kDefaultQuality);
            break;
        case Format::kPpm:
            s.whiteBackground = true;
            // PPM holds no metadata; unstripped, libvips writes the time of writing as a
            // comment, and the same image would never give the same file twice.
            s.stripAlways = true;
            break;
        case Format::kBmp:
            s.bmp = true;
            break;
        default:
            break;
    }
    return s;
}

// Our JPEG writer: the input JPEG's own tables and sampling, else the quality given or
// estimated (90 for other inputs).
JpegWriterPlan JpegWriterPlanFor(const SourceImage& source, const WriteChoices& choices) {
    JpegWriterPlan jpeg;
    jpeg.progressive = source.jpeg && source.jpeg->progressive;
    if (choices.quality >= 0) {
        jpeg.quality = std::max(1, choices.quality);
    } else if (source.jpeg && source.jpeg->tables) {
        jpeg.tables = source.jpeg->tables;
    } else if (source.jpeg) {
        jpeg.libvipsOnly = true;
    } else {
        jpeg.quality = kDefaultQuality;
    }
    return jpeg;
}

MetadataPlan MetadataPlanFor(Format format, bool strip) {
    MetadataPlan metadata;
    metadata.strip = strip;
    metadata.emptyExifForOrientation = format == Format::kPng;
    // Only a JPEG gets a thumbnail of the adjusted picture (after its pixels are written).
    metadata.keepsExifThumbnail = format == Format::kJpeg;
    metadata.padsTiffIptc = format == Format::kTiff;
    // libvips' WebP saver makes the whole file in memory anyway: made there, it can lose
    // the chunk first.
    metadata.dropsWebpExif = format == Format::kWebp;
    return metadata;
}

// The input's pages as libtiff describes them.
std::vector<TiffPageInfo> ReadPagesOf(const Job& job, const SourceImage& source) {
    const std::string head = source.name + ": cannot read image: ";
    int fd = -1;
    if (source.memory) {
        fd = memfd_create("hsvadjust-input", MFD_CLOEXEC);
        if (fd >= 0) {
            try {
                WriteAll(fd, source.memory->data(), source.memory->size());
            } catch (const std::system_error& e) {
                close(fd);
                throw Failure(kFailed, head + std::strerror(e.code().value()));
            }
        }
    } else {
        fd = open(job.input.c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (fd < 0) throw Failure(kFailed, head + std::strerror(errno));
    try {
        std::vector<TiffPageInfo> pages = ReadTiffPages(fd);
        close(fd);
        return pages;
    } catch (const std::exception& e) {
        close(fd);
        throw Failure(kFailed, ReadRefusal(source, e.what()));
    }
}

}  // namespace

bool OutputPlan::TurnsUpright(int orientation) const {
    return orientation > 1 && orientation <= 8 && !keepsOrientation;
}

bool ReadsAllPages(const Job& job) {
    // An output of the input's own format holds its pages where the loader reads them.
    return job.formatFromInput || Traits(job.format).holdsPages;
}

OutputPlan PlanOutput(const Job& job, const SourceImage& source, const WriteChoices& choices) {
    OutputPlan plan;
    plan.format = SettledFormat(job, source);
    plan.traits = Traits(plan.format);
    plan.saver = plan.traits.saver;
    if (plan.traits.extensions[0] != nullptr) plan.saverSuffix = std::string(".") + plan.traits.extensions[0];
    plan.path = job.output;
    plan.noClobber = choices.noClobber;

    // --strip drops the tag, so it turns the pixels too.
    plan.keepsOrientation = plan.traits.holdsOrientation && !choices.strip;
    // Such a decoder has applied the file's rotation: its EXIF tag must not turn the
    // picture a second time.
    plan.decoderTurned = Traits(source.format).decoderTurns;
    plan.turnUpright = plan.TurnsUpright(plan.decoderTurned ? 1 : Orientation(source.image));
    // Turning reads rows out of order: the decoder must allow it. Standard input cannot
    // be read twice: it was read so that it can be turned.
    plan.reopenForTurning = plan.turnUpright && job.input != "-";

    plan.holdsPages = plan.traits.holdsPages;
    // Only libvips' TIFF reader opens a page by its number, and only our TIFF writer
    // writes pages of several sizes.
    plan.pagesApart = source.pagesDropped && source.format == Format::kTiff && !source.throughImageMagick &&
                      plan.format == Format::kTiff;
    if (plan.pagesApart) {
        plan.pages = ReadPagesOf(job, source);
        std::int64_t total = 0;
        for (const auto& page : plan.pages) total += static_cast<std::int64_t>(page.width) * page.height;
        // A classic TIFF addresses 4 GiB.
        plan.bigTiff = (source.tiff && source.tiff->bigTiff) || static_cast<double>(total) * 4 > 3.9e9;
    }

    plan.saverSettings = SaverSettingsFor(plan.format, source, choices);
    if (plan.saver == Saver::kParallelJpeg) plan.jpeg = JpegWriterPlanFor(source, choices);
    plan.pngCompression = choices.compression >= 0 ? choices.compression : 6;
    plan.tiffQuality = choices.quality;
    plan.metadata = MetadataPlanFor(plan.format, choices.strip);
    if (!choices.strip && plan.traits.xmp && source.image.get_typeof(VIPS_META_XMP_NAME) != 0) {
        const std::vector<std::uint8_t> xmp = BlobBytes(source.image, VIPS_META_XMP_NAME);
        plan.metadata.xmpLessGainMap = XmpWithoutGainMap(std::string(xmp.begin(), xmp.end()));
    }
    return plan;
}

}  // namespace hsvadjust
