// The encoder settings an input was written with that libvips does not report, so that
// hsvadjust writes its output like it (image_source.cpp probes each input once; the saver
// reads the results). Headers only, through InputBytes.
#pragma once

#include <optional>
#include <string>

#include "codec/input_bytes.h"
#include "codec/jpeg_frame.h"

namespace hsvadjust {

struct JpegSettings {
    std::optional<int> quality;  // estimated from the quantisation tables
    bool chromaSubsampled = false;  // the colour components at a lower resolution than luma
    bool progressive = false;
    // The tables and sampling of a three-component (YCbCr) JPEG as its header gives them,
    // for an output written with the very same; none for other JPEGs.
    std::optional<JpegTables> tables;
};
// For a JPEG (by its SOI marker); nullopt otherwise.
std::optional<JpegSettings> ProbeJpeg(const InputBytes& bytes);

struct TiffSettings {
    int compression = 1;  // the Compression tag of the first page
    int predictor = 1;
    bool associatedAlpha = false;  // an extra sample marked as premultiplied alpha
    bool bigTiff = false;
    // The IPTC block (tag 33723) whole: libvips 8.14 reads only a quarter of it.
    std::string iptc;
};
std::optional<TiffSettings> ProbeTiff(const InputBytes& bytes);

// True for a WebP whose (first) image is VP8L, the lossless coding.
bool IsLosslessWebp(const InputBytes& bytes);

}  // namespace hsvadjust
