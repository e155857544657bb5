// Opening an input image: the checks on its bytes, the loader libvips picks, its header
// and the encoder settings of the file. Pixels are decoded later, as the pipeline pulls
// them (strip by strip where the format allows).
//
// A refused input throws Failure (status 1) with one line: "NAME: cannot read image: "
// and what is wrong: not an image file, a format that is not read, damaged or truncated
// (with the decoder's reason), or too large.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <vips/vips8>

#include "codec/jpeg/jpeg_settings.h"
#include "codec/tiff/tiff_settings.h"
#include "formats/formats.h"

namespace hsvadjust {

class ErrorSink;

struct OpenOptions {
    std::uint64_t maxPixels = std::uint64_t{1} << 30;  // the whole canvas, every page
    bool randomAccess = false;  // the pipeline reads rows out of order (a rotation)
    bool allPages = true;       // every frame or page, stacked top to bottom
    int page = 0;               // without allPages: the page read (0 the first)
    // Standard input's bytes when they have been read already (standard input is read once).
    std::shared_ptr<const std::vector<std::uint8_t>> input;
    VipsFailOn failOn = VIPS_FAIL_ON_ERROR;  // what damage refuses the file
    bool imageMagick = false;   // through ImageMagick, whatever libvips would choose
    const char* what = "image";  // "mask" in messages
    // Told the decoder's kind ("PNG", "ImageMagick") each time one is chosen, before it
    // reads the file: what a child process says of a decoder that crashes.
    void (*onDecoder)(const std::string& kind) = nullptr;
};

class JpegBandSource;
class ParallelJpegReader;

struct SourceImage {
    vips::VImage image;
    std::string name;    // for messages: the path, or "standard input"
    std::string loader;  // libvips' loader, "jpegload", "pngload", ...
    Format format = Format::kOther;  // what the loader reads
    bool throughImageMagick = false;
    std::string kind;    // the format in messages: "JPEG", "BMP", ...
    int pages = 1;
    int pageHeight = 0;
    bool pagesDropped = false;  // pages of different sizes: only the first is read
    std::vector<std::string> droppedChunks;  // a PNG's ancillary chunks that failed their CRC check
    std::optional<JpegSettings> jpeg;
    // A baseline JPEG read top to bottom by the parallel reader: its bands, and the reader,
    // which starts decoding when told (or at its first strip).
    std::shared_ptr<const JpegBandSource> jpegBands;
    std::shared_ptr<ParallelJpegReader> jpegReader;
    std::optional<TiffSettings> tiff;
    bool losslessWebp = false;
    std::string metadataWarning;  // a block that could not be read, or ""
    std::uint64_t fileBytes = 0;
    // Standard input's bytes, which the decoder reads in place while the image lives.
    std::shared_ptr<const std::vector<std::uint8_t>> memory;
    // Standard input's bytes as read, before any repair: what a second open of it takes
    // (OpenOptions::input), since it cannot be read twice.
    std::shared_ptr<const std::vector<std::uint8_t>> standardInput;

    // The loader, and with it the format and whether ImageMagick reads the file.
    void SetLoader(const std::string& nickname);
};

std::string DisplayName(const std::string& path);

// `errors` receives the decoders' errors on this thread; the job keeps it for the errors
// raised later, while its pixels are pulled.
SourceImage OpenImage(const std::string& path, const OpenOptions& options, ErrorSink& errors);

// Whether a decoder's reason says it does not read this kind of file (rather than that
// the file is damaged).
bool IsNotRead(const std::string& reason);

// The one line for an input that a libvips call refused while reading it: `reason` is
// the decoder's text.
std::string ReadRefusal(const SourceImage& source, const std::string& reason, const char* what = "image");

// Once the pixels are all through: the decoder's reason (taken from `errors`) when what
// it said so far means a damaged picture at the `failOn` level although it decoded on,
// else "".
std::string DecoderDamage(const SourceImage& source, ErrorSink& errors, VipsFailOn failOn);

}  // namespace hsvadjust
