// The EXIF block as PNG and libvips carry it: TIFF-structured, with or without the
// "Exif\0\0" that JPEG puts in front. The PNG writer (to check and strip the block) and
// the saver (to check it and keep its orientation true) ask these helpers instead of
// reading the block themselves. They read only what is inside the vector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hsvadjust {

// Where the TIFF structure starts: 6 after a leading "Exif\0\0", else 0.
std::size_t ExifTiffOffset(const std::vector<std::uint8_t>& exif);

// True when, after the optional "Exif\0\0", the block holds a TIFF header ("II*\0" or
// "MM\0*" and its IFD offset): anything else has nothing a reader could use.
bool IsTiffStructured(const std::vector<std::uint8_t>& exif);

// IFD0's Orientation (tag 0x0112, a single SHORT); nullopt when the block has none.
std::optional<int> ExifOrientation(const std::vector<std::uint8_t>& exif);

// Sets IFD0's Orientation (tag 0x0112, a SHORT) to `orientation` in place. False when the
// block is no TIFF structure, its IFD0 is cut short, or it has no Orientation entry to
// set and `orientation` is not 1 (the value its absence means): adding an entry means
// rewriting the directory, which libvips' own writer does.
bool SetExifOrientation(std::vector<std::uint8_t>& exif, int orientation);

// The Exif directory's PixelXDimension and PixelYDimension (tags 0xa002, 0xa003), each a
// single SHORT or LONG; nullopt when the block lacks either.
std::optional<std::pair<std::uint32_t, std::uint32_t>> ExifPixelDimensions(const std::vector<std::uint8_t>& exif);

// Sets them in place, where the block has them and their type can hold the value. Every
// other byte of the block stays as it was: a maker's note found by offsets still finds
// its data.
void SetExifPixelDimensions(std::vector<std::uint8_t>& exif, std::uint32_t width, std::uint32_t height);

// The value bytes of IFD0's entry `tag` when they lie outside the entry, as the block
// holds them (a camera's IPTC copy, tag 0x83bb); "" when there is none or they do not
// lie inside the block.
std::string ExifIfd0Bytes(const std::vector<std::uint8_t>& exif, std::uint16_t tag);

// Where the Exif directory's MakerNote (tag 0x927c) starts, from the start of the TIFF
// structure, and whether the block is big-endian; nullopt when it has none outside its
// entry or it does not lie inside the block.
struct ExifMakerNotePlace {
    std::uint32_t offset = 0;
    bool bigEndian = false;
};
std::optional<ExifMakerNotePlace> FindExifMakerNote(const std::vector<std::uint8_t>& exif);

// Where the thumbnail of IFD1 lies in the block (its offset from the block's first byte,
// "Exif\0\0" included, and its length); nullopt when there is none inside the block.
struct ExifThumbnailPlace {
    std::size_t at = 0, length = 0;
};
std::optional<ExifThumbnailPlace> FindExifThumbnail(const std::vector<std::uint8_t>& exif);

// Puts `jpeg` in the old thumbnail's place, its length entry changed and the bytes it
// leaves zeroed; one that does not fit there goes at the block's end instead, the old
// place zeroed. Nothing else moves. False (the block unchanged) when the block would
// outgrow `maxSize` bytes.
bool ReplaceExifThumbnail(std::vector<std::uint8_t>& exif, const std::string& jpeg, std::size_t maxSize);

// The block without its thumbnail: IFD1 unlinked from IFD0, the thumbnail's bytes zeroed
// (cut off when they end the block). The other directories stay where they are.
void RemoveExifThumbnail(std::vector<std::uint8_t>& exif);

}  // namespace hsvadjust
