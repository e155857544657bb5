// The EXIF block as PNG and libvips carry it: TIFF-structured, with or without the
// "Exif\0\0" that JPEG puts in front. The PNG writer (to check and strip the block) and
// the saver (to check it and keep its orientation true) ask these helpers instead of
// reading the block themselves. They read only what is inside the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hsvadjust {

// Where the TIFF structure starts: 6 after a leading "Exif\0\0", else 0.
std::size_t ExifTiffOffset(const std::vector<std::uint8_t>& exif);

// True when, after the optional "Exif\0\0", the block holds a TIFF header ("II*\0" or
// "MM\0*" and its IFD offset): anything else has nothing a reader could use.
bool IsTiffStructured(const std::vector<std::uint8_t>& exif);

// Sets IFD0's Orientation (tag 0x0112, a SHORT) to `orientation` in place. False when the
// block is no TIFF structure, its IFD0 is cut short, or it has no Orientation entry to
// set and `orientation` is not 1 (the value its absence means): adding an entry means
// rewriting the directory, which libvips' own writer does.
bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation);

}  // namespace hsvadjust
