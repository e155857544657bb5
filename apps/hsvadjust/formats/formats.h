// The image formats hsvadjust knows, each described once: the names it is read and written
// under, the saver libvips picks for it, and what an output of it can hold. The format of
// an input is decided once, from libvips' loader, when the image is opened; the format of
// an output once, from its name or --format. Every later stage asks this table.
#pragma once

#include <string>
#include <string_view>

namespace hsvadjust {

enum class Format {
    kJpeg,
    kPng,
    kWebp,
    kTiff,
    kGif,
    kHeif,
    kAvif,
    kJxl,
    kJp2k,
    kPpm,
    kBmp,
    kSvg,
    kPdf,
    kRadiance,
    kFits,
    kOpenExr,
    kOther,  // read through a loader not listed here (ImageMagick's, for instance)
};

enum class Saver {
    kNone,         // not written
    kLibvips,      // libvips' saver for the first extension, streamed into the file
    kParallelPng,   // our own strip-parallel writers (libvips' saver where they cannot)
    kParallelJpeg,
    kImageMagick,  // libvips' ImageMagick saver, which makes the whole file in memory
};

struct FormatTraits {
    Format format;
    const char* kind;    // in messages: "JPEG", "PNM", ...
    const char* loader;  // libvips' loaders are this name and a suffix ("jpegload_source"); or null
    // The names an output is written under, the first one the usual and the one libvips
    // picks its saver by; none: never written.
    const char* extensions[4];
    Saver saver;
    bool takesQuality;      // --quality applies
    bool takesCompression;  // --compression applies
    bool holdsPages;        // several frames or pages in one file
    bool holdsOrientation;  // an orientation tag that viewers obey
    bool exif, xmp, iptc, icc;  // the blocks an output keeps (a TIFF's EXIF: in a TIFF of one page)
    bool loaderReadsPages;  // libvips' loader takes "n", the number of pages to read
    bool decoderTurns;      // the decoder applies the file's own rotation
};

const FormatTraits& Traits(Format format);

// The quality of a lossy output when --quality is not given and the input has none of its
// own to keep (a JPEG's tables): what --help promises, never a saver's own default.
constexpr int kDefaultQuality = 90;

// Whether the "n-pages" that libvips' loader of `format` sets counts the file's pictures:
// the JPEG 2000 loader counts the resolution levels of one picture there.
bool NPagesCountsPictures(Format format);

// The format libvips' loader ("jpegload", "heifload_buffer", ...) reads: kOther when the
// table has no row for it.
Format FormatOfLoader(std::string_view loader);
bool IsImageMagickLoader(std::string_view loader);
// libvips' ImageMagick loader, for a file or for bytes in memory.
const char* ImageMagickLoader(bool fromMemory);

// The format for `path` (its extension) or `format` when given: a written format. Throws
// a usage Failure otherwise.
Format OutputFormat(const std::string& path, const std::string& format);

}  // namespace hsvadjust
