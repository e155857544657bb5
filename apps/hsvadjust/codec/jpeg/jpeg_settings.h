// A JPEG's encoder settings an input was written with that libvips does not report, so that
// hsvadjust writes its output like it (pipeline/image_load.cpp probes each input once;
// the saver reads the results). Headers only, through InputBytes.
#pragma once

#include <optional>

#include "codec/input_bytes.h"
#include "codec/jpeg/jpeg_frame.h"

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

}  // namespace hsvadjust
