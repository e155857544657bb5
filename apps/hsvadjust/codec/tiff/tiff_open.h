// A libtiff handle on a descriptor the caller keeps, for the TIFF pages writer and the
// EXIF writer, and the options every handle of hsvadjust's is opened with: libtiff's
// messages stay with the handle instead of reaching stderr.
#pragma once

#include <string>

#include <tiffio.h>

namespace hsvadjust {

// A handle on a duplicate of `fd` from offset 0, so that TIFFClose leaves the caller's
// descriptor open. libtiff's last error goes into `lastError`, which must outlive the
// handle. Throws std::runtime_error with libtiff's reason.
TIFF* OpenTiffOn(int fd, const char* mode, std::string* lastError);

// Options for TIFFOpenExt or TIFFClientOpenExt, for the caller to free once the handle is
// open: libtiff's last error goes into `lastError` (after its module's name, where
// `withModule`: often the file's name), warnings nowhere.
TIFFOpenOptions* TiffOptionsKeepingErrors(std::string* lastError, bool withModule = true);

}  // namespace hsvadjust
