// The metadata of an image in a libvips pipeline, each piece read in one place: every
// stage asks these helpers instead of reading the fields again. Blocks are libvips' own
// fields (VIPS_META_EXIF_NAME, VIPS_META_ICC_NAME, ...); a missing one reads as empty.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <vips/vips8>

#include "formats/formats.h"

namespace hsvadjust {

// The EXIF orientation, 1 (upright) when there is none.
int Orientation(const vips::VImage& image);

// A blob field's bytes, or none.
std::vector<std::uint8_t> BlobBytes(const vips::VImage& image, const char* name);
bool HasProfile(const vips::VImage& image);
// A profile whose header says it describes RGB.
bool HasRgbProfile(const vips::VImage& image);
// A profile that names itself sRGB.
bool HasSrgbProfile(const vips::VImage& image);

// libvips 8.14 reads only a quarter of a TIFF's IPTC block and writes only a quarter of
// the one it is given. The block is read whole from the file (codec/tiff/tiff_settings.h)
// and restored here on opening; before a TIFF is written it is handed over four times
// as long, which makes libvips write it whole.
void RestoreTiffIptc(vips::VImage& image, const std::string& iptc);
void PadIptcForTiffSave(vips::VImage& image);

// The warning for the blocks of `image` (EXIF, XMP, IPTC, ICC profile) that an output
// of a format with these traits cannot hold, as one line's text; "" when it holds them all.
std::string BlocksLeftOut(const vips::VImage& image, const FormatTraits& traits);

// "png-comment-<n>-<key>": the key of a PNG text field, or "" for a field that is not one.
std::string PngTextKey(const std::string& field);

}  // namespace hsvadjust
