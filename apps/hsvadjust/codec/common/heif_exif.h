// A HEIF's (or AVIF's) EXIF item as its boxes place it: the top-level "meta" box, its
// "iinf" naming the item of type "Exif", and the one extent "iloc" gives that item. The
// saver's output gets the input's own block appended at its end and this extent pointed
// at it, every other byte where the saver put it. Only what is inside the buffer is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace hsvadjust {

// Where the iloc entry of the EXIF item keeps its extent's offset and length (each
// `offsetSize` or `lengthSize` bytes, big-endian, from the file's first byte), and the
// base offset the extent's offset counts from.
struct HeifExifExtent {
    std::size_t offsetAt = 0, offsetSize = 0, lengthAt = 0, lengthSize = 0;
    std::uint64_t base = 0;
};

// The EXIF item's extent in `file` (its first bytes, at least up to the end of its
// "meta" box). nullopt when there is no such item, or it is not one extent of the file
// itself (construction method 0, data reference 0), or a box is cut short or lies.
std::optional<HeifExifExtent> FindHeifExifExtent(const std::uint8_t* file, std::size_t size);

// The bytes to append at the end of a file of `fileSize` bytes to hold `exif` (with or
// without "Exif\0\0" in front, as libvips carries it): an "mdat" box of the item's data,
// its four-byte offset to the TIFF header first. Sets `offset` and `length` to the
// values the extent takes.
std::string HeifExifBox(const std::vector<std::uint8_t>& exif, std::uint64_t fileSize, std::uint64_t& offset,
                        std::uint64_t& length);

// The extent's fields written with these values into `file` (the same bytes it was found
// in). False, nothing written, when a field is too narrow for its value.
bool SetHeifExifExtent(std::uint8_t* file, const HeifExifExtent& extent, std::uint64_t offset, std::uint64_t length);

}  // namespace hsvadjust
