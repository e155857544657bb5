// A TIFF's encoder settings an input was written with that libvips does not report, so that
// hsvadjust writes its output like it (pipeline/image_load.cpp probes each input once;
// the saver reads the results). Headers only, through InputBytes.
#pragma once

#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

struct TiffSettings {
    int compression = 1;  // the Compression tag of the first page
    int predictor = 1;
    bool associatedAlpha = false;  // an extra sample marked as premultiplied alpha
    bool bigTiff = false;
    // The IPTC block (tag 33723) whole: libvips 8.14 reads only a quarter of it.
    std::string iptc;
};
std::optional<TiffSettings> ProbeTiff(const InputBytes& bytes);

}  // namespace hsvadjust
