// The EXIF box of a finished JP2 file: a "uuid" box of the UUID "JpgTiffExif->JP2", as
// Exiv2 and exiftool write it, whose TIFF structure Exiv2 made anew from parsed entries.
// Its payload is given the block the output is meant to hold; every other box keeps its
// bytes (a JP2's top-level boxes hold no offsets into one another).
#pragma once

#include <string>

namespace hsvadjust {

// `jp2` with its first EXIF box holding `exif` (a TIFF structure from its header on)
// after the UUID. False (the file unchanged) when it has no such box, its boxes do not
// add up, or the box would outgrow a 32-bit length.
bool ReplaceJp2ExifBox(std::string& jp2, const std::string& exif);

}  // namespace hsvadjust
