// The EXIF chunk of a finished WebP file, which libvips' saver writes through libexif
// (a MakerNote moved, entries added, an "Exif\0\0" in front that readers of WebP refuse):
// the chunk taken out, or given the block the output is meant to hold. Only the chunk,
// the RIFF size and the extended header's flag change; every other chunk keeps its bytes.
#pragma once

#include <optional>
#include <string>

namespace hsvadjust {

// The data of `webp`'s EXIF chunk; nullopt when it has none, is not a RIFF WebP or its
// chunks do not add up.
std::optional<std::string> WebpExifData(const std::string& webp);

// `webp` without its EXIF chunk, the extended header's flag for it cleared. False (the
// file unchanged) when it is not a RIFF WebP or its chunks do not add up.
bool DropWebpExifChunk(std::string& webp);

// `webp` with its EXIF chunk holding `exif` (a TIFF structure from its header on, as the
// WebP container holds it): rewritten where it is, the chunks after it moved when its
// length changes. False (the file unchanged) when the file has no EXIF chunk, is not a
// RIFF WebP, its chunks do not add up, or the file would outgrow RIFF's 32-bit size.
bool ReplaceWebpExifChunk(std::string& webp, const std::string& exif);

}  // namespace hsvadjust
