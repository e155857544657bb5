// A HEIF (HEIC, AVIF) read through libheif directly, for the files libvips' HEIF reader
// refuses: libvips takes the picture's size from libheif's handle and refuses a decoded
// picture of any other, which is what libheif gives for an item whose crop or turn is
// listed before its size. The picture here is the decoded one, cropped, turned and
// mirrored by libheif, in whatever size that makes. Called by pipeline/image_load.cpp only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

namespace hsvadjust {

// The primary picture as 8-bit sRGB (with alpha where the file has it), with its EXIF
// and ICC profile; nullopt when libheif cannot decode it either, or when it has more
// than `maxPixels`. `memory`: the file's bytes when it is not at `path`; the image
// holds copies.
std::optional<vips::VImage> ReadHeifAsShown(const std::string& path, const std::vector<std::uint8_t>* memory,
                                            std::uint64_t maxPixels);

}  // namespace hsvadjust
