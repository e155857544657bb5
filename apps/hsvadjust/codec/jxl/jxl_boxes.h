// EXIF and XMP in a JPEG XL file, which libvips 8.14's saver leaves out (it writes a bare
// codestream) and Exiv2 cannot write: the file is put in the container that holds them,
// signature and file type first, then an "Exif" and an "xml " box, then the codestream
// in a "jxlc" box. A container already made keeps its boxes, less its own EXIF and XMP.
#pragma once

#include <optional>
#include <string>

namespace hsvadjust {

// `file` with `exif` (a TIFF structure, without "Exif\0\0") and `xmp` (a packet), either
// of which may be empty; nullopt when `file` is not JPEG XL or its boxes do not add up.
std::optional<std::string> JxlWithMetadata(const std::string& file, const std::string& exif, const std::string& xmp);

}  // namespace hsvadjust
