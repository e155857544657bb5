// The pixels the filter takes, and back: any image libvips reads becomes 8-bit RGB with
// its alpha (if any) kept apart, and the filtered RGB is joined to that alpha again.
//
// The rule: an RGB image stays in its own colour space (its ICC profile, if any, is kept
// and the filter works on the values as they are); any other colour space (grey, CMYK,
// Lab, ...) is converted to sRGB, through its ICC profile where it has one. Values of more
// than 8 bits are rounded to the nearest 8-bit value (v / 257 for 16 bits), not cut.
#pragma once

#include <optional>

#include <vips/vips8>

namespace hsvadjust {

struct FilterPixels {
    vips::VImage rgb;                    // 3 bands of 8 bits, red first
    std::optional<vips::VImage> alpha;   // 1 band of 8 bits, untouched by the filter
    bool depthReduced = false;           // the file had more than 8 bits per channel
    bool asLoaded = false;               // `rgb` holds the loaded pixels as they are
};

// Throws Failure with `refusalHead` + why for a layout that has no RGB reading (an
// unknown set of channels).
FilterPixels ToFilterPixels(const vips::VImage& in, const std::string& refusalHead);

vips::VImage JoinAlpha(const vips::VImage& rgb, const std::optional<vips::VImage>& alpha);

// One 8-bit grey band, for a mask.
vips::VImage ToGrey(const vips::VImage& in);

}  // namespace hsvadjust
