// The metadata libvips 8.14 neither reads nor writes, through Exiv2 (and libheif for a
// HEIF's XMP). On opening, the blocks libvips left out of an input are read from the file
// once and put in the image's own fields (metadata/metadata.h), where every later stage finds them
// as if libvips had read them: a TIFF's EXIF, a PNG's texts (Latin-1, zTXt and iTXt)
// and the EXIF, IPTC, XMP and ICC of its "Raw profile type" texts, a JPEG's extended XMP joined to its packet, the EXIF and XMP of JPEG XL and
// JPEG 2000, a HEIF's XMP. On writing, what the output's saver drops is added to the
// complete file, before it takes its name: EXIF into TIFF (with libtiff, its pixels left
// where they are), EXIF, XMP, IPTC and ICC into JP2, EXIF and XMP into JPEG XL, and a new
// EXIF thumbnail into JPEG. Where a saver or Exiv2 wrote the EXIF anew (JPEG, WebP, HEIF,
// JP2), the image's own bytes are put back, only what the output makes untrue changed.
//
// Nothing here throws: a block that cannot be parsed is left out, and what cannot be
// written costs the block, never the file (a warning says so).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "codec/input_bytes.h"
#include "codec/tiff/tiff_exif.h"
#include "formats/formats.h"

namespace hsvadjust {

// Once per process, before any thread reads metadata: Exiv2 silenced (its own messages
// would go to standard error), its XMP toolkit started and its ISO BMFF reader enabled.
void StartExiv2();

// Puts into `image`'s fields the blocks of the input (at `path`, or in `memory` when
// that is not null) that its loader did not read. Returns a warning, or "".
std::string CompleteMetadata(vips::VImage& image, Format format, const std::string& path,
                             const std::vector<std::uint8_t>* memory, const InputBytes& bytes);

// The image's IPTC in the form `format`'s saver writes: bare IIM records for TIFF and
// PNG (its raw profile), Photoshop's APP13 resource block for JPEG. Other formats leave it as it is.
void ConvertIptcFor(vips::VImage& image, Format format);

// An XMP packet as a JPEG holds it: whole when it fits one APP1 segment, else its largest
// properties moved to the extended part, which the main packet names by GUID (the MD5
// of the extended part). The packet alone, as it is, when it cannot be parsed.
struct JpegXmp {
    std::string main, extended, guid;
};
JpegXmp XmpForJpeg(const std::string& packet);

// An XMP packet without what describes pictures no output holds: an HDR gain map
// (Adobe's hdrgm, Apple's HDRGainMap and apdi properties) and a container directory
// that names pictures after the primary. Null when it describes none of them.
struct XmpLessGainMap {
    std::string packet;  // "" when nothing else is left, or when it cannot be parsed
    std::string what;    // what the input holds that is not written: "HDR gain map", ...
};
std::optional<XmpLessGainMap> XmpWithoutGainMap(const std::string& packet);

// The EXIF block without its thumbnail, for an output that has no way to make a new
// one: the old thumbnail shows the unadjusted colours.
void DropExifThumbnail(vips::VImage& image);

// After the saver: adds to the complete output (the file at `path`, or `bytes`) what
// `format`'s saver could not write of `image`'s metadata. Returns a warning, or "".
std::string AddMetadataAfterSave(const std::string& path, const vips::VImage& image, Format format);
std::string AddMetadataAfterSave(std::string& bytes, const vips::VImage& image, Format format);

// `image`'s EXIF as the first page of a TIFF takes it (codec/tiff/tiff_exif.h): the
// descriptive texts, the Exif and GPS directories; never the thumbnail, nor what
// describes the pixels' coding or the saver writes itself.
TiffExif TiffExifOf(const vips::VImage& image);

// Adds `exif` to the finished TIFF file open read-write at `fd`. Returns a warning, or "".
std::string AddExifToTiffAfterSave(int fd, const TiffExif& exif);

// Whether AddMetadataAfterSave has anything to do for `image` written as `format`.
bool NeedsMetadataAfterSave(const vips::VImage& image, Format format);

}  // namespace hsvadjust
