// A file's output, settled once. PlanOutput runs right after the input is opened and
// decides everything about what is written: the format and its row of the table, the
// saver and its settings (quality, tables, compression, as the input was written unless
// the options say otherwise), whether the pixels are turned upright, the pages read,
// apart or joined, and which metadata rules apply. Every later stage (the filter, the
// save, the metadata added after it) reads this value; none asks the format table or
// the input again. The plan owns copies of what it took from the input.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "codec/jpeg/jpeg_frame.h"
#include "codec/tiff/tiff_pages.h"
#include "formats/formats.h"
#include "metadata/exiv2_metadata.h"
#include "pipeline/image_load.h"

namespace hsvadjust {

struct Job {
    std::string input, output;
    Format format = Format::kPng;  // of the output
    // No extension and no --format: the output takes the input's own format, known once
    // the input is open.
    bool formatFromInput = false;
    // Why the output's name gives no format that is written: said once the input is known
    // to be a file, as that file's failure.
    std::string formatRefusal;
};

struct WriteChoices {
    int quality = -1;      // --quality, or -1
    int compression = -1;  // --compression (PNG), or -1
    bool strip = false;
    bool noClobber = false;  // --no-clobber: an existing output is left as it is
};

// How libvips' saver is told to write the file (the parts that depend on the pixels, a
// TIFF's size and the alpha it premultiplies, are applied to the image being written).
struct SaverSettings {
    std::optional<int> quality;  // "Q"
    std::optional<int> compression;  // "compression": PNG's level, TIFF's coding, HEIF's codec
    std::optional<bool> interlace;   // a progressive JPEG
    std::optional<VipsForeignSubsample> subsample;
    std::optional<bool> lossless;    // WebP
    std::optional<VipsForeignTiffPredictor> predictor;
    bool pngAllFilters = false;
    bool premultiplyAlpha = false;   // TIFF: the input's alpha was premultiplied (four bands)
    bool bigTiff = false;            // TIFF: the input was a BigTIFF
    bool bigTiffWhenLarge = false;   // TIFF: a BigTIFF for what a classic one cannot address
    bool whiteBackground = false;    // transparency that cannot be kept laid over white
    bool bmp = false;                // ImageMagick's saver, told the format
    bool stripAlways = false;        // PPM: no metadata, and no time of writing
};

// How our own JPEG writer codes the file: the input JPEG's tables and sampling, else a
// quality. `libvipsOnly`: a JPEG input whose tables cannot be reused, which libvips'
// saver writes as before.
struct JpegWriterPlan {
    bool progressive = false;
    std::optional<int> quality;
    std::optional<JpegTables> tables;
    bool libvipsOnly = false;
};

// What the output's metadata becomes, format by format (the blocks themselves are the
// image's fields, read through metadata/metadata.h as it is written).
struct MetadataPlan {
    bool strip = false;  // --strip: none kept, a profile other than sRGB applied first
    bool emptyExifForOrientation = false;  // PNG: the orientation lives in an EXIF block
    bool keepsExifThumbnail = false;       // JPEG: a new one is made after the pixels
    bool padsTiffIptc = false;             // libvips' TIFF saver writes a quarter of it
    bool addedAfterSave = false;  // blocks the saver leaves out, added to the complete file
    bool dropsWebpExif = false;   // WebP: the EXIF chunk libvips makes up is taken out again
    // The input's XMP describes an HDR gain map or other pictures, which no output holds:
    // its XMP as written, without that description.
    std::optional<XmpLessGainMap> xmpLessGainMap;
};

struct OutputPlan {
    Format format = Format::kOther;
    FormatTraits traits{};
    Saver saver = Saver::kNone;
    std::string saverSuffix;  // ".png": libvips picks its saver by it
    std::string path;         // the output's name
    bool noClobber = false;
    // Orientation: whether the output keeps the tag (else a turned picture is turned
    // upright), whether the decoder applied it already, and whether this input's pixels
    // are turned, which needs the input reopened for reading rows out of order.
    bool keepsOrientation = false;
    bool decoderTurned = false;
    bool turnUpright = false;
    bool reopenForTurning = false;
    // Pages: the output holds them all; or the input's TIFF pages differ in size and are
    // each opened and written apart (`pages`, as libtiff describes them, `bigTiff` for
    // the whole); else the first page alone.
    bool holdsPages = false;
    bool pagesApart = false;
    std::vector<TiffPageInfo> pages;
    bool bigTiff = false;
    SaverSettings saverSettings;
    JpegWriterPlan jpeg;
    int pngCompression = 6;  // our PNG writer's level
    int tiffQuality = -1;    // our TIFF pages writer's JPEG quality, or -1
    MetadataPlan metadata;

    // Whether an image of this orientation is turned upright before it is written.
    bool TurnsUpright(int orientation) const;
};

// Whether the input is read with all its pages, before it is open: an output of the
// input's own format, or one that holds pages.
bool ReadsAllPages(const Job& job);

// The plan for `job`'s output from the opened `source`. Throws Failure for an output
// whose format cannot be settled (its name gave none that is written, or the input's own
// is not written), or for a multi-page TIFF whose pages libtiff cannot describe.
OutputPlan PlanOutput(const Job& job, const SourceImage& source, const WriteChoices& choices);

}  // namespace hsvadjust
