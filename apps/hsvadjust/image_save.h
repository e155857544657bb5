// Writing the adjusted image: the output format from the name or --format, the saver's
// settings chosen so the file is written like its input, and the file itself written
// through a temporary file beside the target that is renamed into place only when
// complete ("-": standard output, once the whole file is made).
//
// The settings rule (also in the README): with no --quality, a JPEG is written at the
// quality estimated from the input JPEG's quantisation tables (90 for other inputs), its
// chroma subsampled only where the input's was; a TIFF keeps the input TIFF's
// compression, predictor and alpha association; a WebP stays lossless when the input
// WebP was; PNG at --compression (6 unless given) with adaptive row filters.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <vips/vips8>

#include "image_load.h"

namespace hsvadjust {

class ErrorSink;

// The format for `path` (its extension) or `format` when given, as one of: jpeg, png,
// webp, tiff, gif, heif, avif, jxl, jp2k, ppm, bmp. Throws a usage Failure otherwise.
std::string OutputFormat(const std::string& path, const std::string& format);

bool FormatTakesQuality(const std::string& format);
// Whether the format holds several frames or pages in one file.
bool FormatHoldsPages(const std::string& format);
// Whether the format holds an orientation tag that viewers obey.
bool FormatHoldsOrientation(const std::string& format);

struct WriteChoices {
    std::string format;
    int quality = -1;      // --quality, or -1
    int compression = -1;  // --compression (PNG), or -1
    bool strip = false;
};

// Writes `image` to `path` with the saver settings for `source` and `choices`. Returns
// "" when written, else libvips' reason (a decoder's error while the pixels were pulled,
// the filter stopping, or the saver's own); nothing is then left behind. Throws Failure
// for what the file system refuses. `veto`, asked once the pixels are all through and
// before the file takes its name, may still refuse it with a reason.
std::string WriteImage(const vips::VImage& image, const SourceImage& source, const WriteChoices& choices,
                       const std::string& path, ErrorSink& errors, const std::function<std::string()>& veto);

}  // namespace hsvadjust
