// Baseline JPEG pixels from the parallel reader (codec/parallel_jpeg_reader.h) instead of
// libvips' one-thread decoder. libvips still opens the file: its image supplies the
// header and every piece of metadata (EXIF, ICC, XMP, orientation, resolution), and only
// the pixels come from the reader, which gives the same bytes. OpenImage calls it for a
// JPEG read top to bottom; the reader takes only files it is sure of, and for any other
// the image libvips opened stays the one used, with all its own checks.
#pragma once

#include <optional>
#include <vips/vips8>

#include "codec/input_bytes.h"

namespace hsvadjust {

// `loaded`: jpegload's image of `bytes`, not yet pulled. An image of the same header and
// metadata, to be read in order (it is sequential), or nullopt when the reader declines.
std::optional<vips::VImage> DecodeJpegInParallel(const vips::VImage& loaded, const InputBytes& bytes);

}  // namespace hsvadjust
