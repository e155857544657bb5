// The checks that keep a hostile file from costing more than its size: run by
// image_source.cpp on every input before a decoder sees it. Each looks only at headers,
// through InputBytes, and answers with the reason the layout is damaged, or nullopt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/input_bytes.h"

namespace hsvadjust {

// For a PNG (by its signature): why its chunk layout is damaged (a chunk that claims more
// bytes than follow it, a length no chunk may have, a file that ends before IEND), or
// nullopt when the layout is sound or the input is not a PNG. With `refuseDamage` false
// (--fail-on none) only what would cost memory is refused: a file cut short before IEND
// or inside its pixel data (IDAT), and a CRC that does not match, are left to the decoder.
// With `refuseAncillaryCrc` false, an ancillary chunk (its type's first letter lower case)
// that fails its CRC check is no damage: libpng's own rule leaves such a chunk out with a
// warning (DropDamagedPngChunks), the picture being whole.
std::optional<std::string> CheckPngChunks(const InputBytes& bytes, bool refuseDamage = true,
                                          bool refuseAncillaryCrc = true);

// A PNG without its ancillary chunks that fail their CRC check, and their types; nullopt
// when it has none (or the input is no PNG). Only for a layout CheckPngChunks passed.
struct PngWithoutDamagedChunks {
    std::vector<std::uint8_t> bytes;
    std::vector<std::string> dropped;
};
std::optional<PngWithoutDamagedChunks> DropDamagedPngChunks(const InputBytes& bytes);

// For a BMP (by its "BM" signature): why the file cannot hold the pixels its header
// describes, or nullopt.
std::optional<std::string> CheckBmpLayout(const InputBytes& bytes);

// For a binary or plain PNM (P1 to P6 by its signature): why its header is not a sound
// one (every number a positive decimal, a maxval of 1 to 65535) or why the file cannot
// hold the samples it announces, or nullopt.
std::optional<std::string> CheckPnmLayout(const InputBytes& bytes);

// For a GIF (by its signature): why a frame's data cannot hold the pixels its descriptor
// announces, or nullopt. With `refuseDamage` false (--fail-on none) nothing is refused:
// a short frame costs no more than its canvas, which --max-pixels bounds.
std::optional<std::string> CheckGifLayout(const InputBytes& bytes, bool refuseDamage = true);

// For a classic TIFF in strips, uncompressed or in LZW, deflate or PackBits (by its
// signature): why its strips cannot hold the rows of its first image, or nullopt. With
// `refuseDamage` false (--fail-on none) nothing is refused.
std::optional<std::string> CheckTiffLayout(const InputBytes& bytes, bool refuseDamage = true);

// The kind of compressed file the input's first bytes announce ("gzip", "zip",
// "compress", "pack", "LZH", "bzip2"), or "": cfitsio, asked whether a file is FITS,
// unpacks these whole in memory before it looks.
std::string CompressedContainer(const InputBytes& bytes);

// The name of a known image format that the input's first bytes announce, for a file
// no loader takes: "Photoshop PSD", "JPEG 2000"... or "" when nothing is recognised.
std::string RecogniseFormat(const InputBytes& bytes);

}  // namespace hsvadjust
