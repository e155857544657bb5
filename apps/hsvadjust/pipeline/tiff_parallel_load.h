// TIFF strips decoded on several threads (codec/tiff/tiff_strip_reader.h) instead of libvips'
// reader, which decodes them one after the other. libvips still opens the file: its image
// supplies the header and every piece of metadata, and only the pixels come from the
// reader, which gives the same bytes. OpenImage calls it for every TIFF; the reader takes
// only the kinds it is sure of (strips of 8-bit RGB, losslessly coded), and for any other
// the image libvips opened stays the one used. Rows of a strip it cannot decode are asked
// of libvips' image after all, which refuses them in its own words.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

namespace hsvadjust {

// `loaded`: tiffload's image (its first page), not yet pulled, of the file at `path` or,
// where `memory` is given, of those bytes. An image of the same header and metadata, or
// nullopt when the reader declines (or one thread, where libvips' reader does as well);
// with `whole`, decoded here into memory, for a pipeline that reads rows out of order.
std::optional<vips::VImage> DecodeTiffInParallel(const vips::VImage& loaded, const std::string& path,
                                                 const std::shared_ptr<const std::vector<std::uint8_t>>& memory,
                                                 bool whole);

}  // namespace hsvadjust
