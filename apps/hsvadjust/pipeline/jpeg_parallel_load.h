// Baseline JPEG pixels from the parallel reader (codec/jpeg/parallel_jpeg_reader.h) instead of
// libvips' one-thread decoder. libvips still opens the file: its image supplies the
// header and every piece of metadata (EXIF, ICC, XMP, orientation, resolution), and only
// the pixels come from the reader, which gives the same bytes. OpenImage calls it for
// every JPEG; the reader takes only files it is sure of, and for any other the image
// libvips opened stays the one used, with all its own checks.
#pragma once

#include <optional>
#include <vips/vips8>

#include "codec/input_bytes.h"

namespace hsvadjust {

// `loaded`: jpegload's image of `bytes`, not yet pulled. An image of the same header and
// metadata, or nullopt when the reader declines: sequential (to be read top to bottom),
// or with `whole` decoded here into memory, for a pipeline that reads rows out of order.
std::optional<vips::VImage> DecodeJpegInParallel(const vips::VImage& loaded, const InputBytes& bytes, bool whole);

}  // namespace hsvadjust
