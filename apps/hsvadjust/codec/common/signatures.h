// What an input's first bytes announce, for the inputs no loader takes and for the
// compressed containers a loader would unpack whole before it looks.
#pragma once

#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

// The kind of compressed file the input's first bytes announce ("gzip", "zip",
// "compress", "pack", "LZH", "bzip2"), or "": cfitsio, asked whether a file is FITS,
// unpacks these whole in memory before it looks.
std::string CompressedContainer(const InputBytes& bytes);

// The name of a known image format that the input's first bytes announce, for a file
// no loader takes: "Photoshop PSD", "JPEG 2000"... or "" when nothing is recognised.
std::string RecogniseFormat(const InputBytes& bytes);

}  // namespace hsvadjust
