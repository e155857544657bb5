// PNG output at the speed of the machine: rows in, top to bottom, in bands of any size;
// a PNG byte stream out through a sink. hsvadjust's saver (pipeline/image_save.cpp) is its user.
//
// How the pieces meet. PngStripWriter checks everything it is given, then writes the
// signature and the chunks before the image data (codec/png/png_chunks.h: framing, keywords,
// IHDR, pHYs, iCCP, eXIf, iTXt/tEXt). The rows go to a ParallelDeflate
// (codec/png/parallel_deflate.h), which cuts them into strips, filters each row as libpng does
// (codec/png/png_filters.h) and deflates the strips on its own threads, each primed with the
// 32 KiB of filtered data before it and ended on a byte boundary; it hands the
// compressed pieces back in order on the writer's thread. The writer frames them, behind
// the zlib header, as IDAT chunks of 256 KiB, and at the end adds the Adler-32 combined
// from the strips', the last IDAT and IEND. Only a few strips per thread are held at a
// time: memory does not grow with the image. No libpng.
//
// Ownership: rows handed to AddRows are copied before it returns. The sink is called only
// on the thread that calls the constructor, AddRows or Finish, with the file's bytes in
// order; it reports a failure by throwing, and that exception leaves the call unchanged.
// Every other error throws std::runtime_error with a one-line message. After an error the
// writer refuses further rows; its destructor joins its threads whatever happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "codec/png/png_chunks.h"

namespace hsvadjust {

struct PngHeader {
    int width = 0;
    int height = 0;
    int channels = 3;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int bitDepth = 8;  // 8 or 16
};

// Pixels per metre, each 1 to 2147483647.
struct PngResolution {
    std::uint32_t xPerMetre = 0;
    std::uint32_t yPerMetre = 0;
};

struct PngMetadata {
    // Written in pHYs right after IHDR, where libvips' own writer puts it.
    std::optional<PngResolution> resolution;
    std::vector<std::uint8_t> icc;  // an ICC profile, written compressed in iCCP
    std::string iccName;            // its keyword in iCCP; "icc" when empty
    // TIFF-structured EXIF ("II*\0" or "MM\0*"); a leading "Exif\0\0", as JPEG and
    // libvips carry it, is dropped.
    std::vector<std::uint8_t> exif;
    std::string xmp;  // an XMP packet (UTF-8), written in iTXt "XML:com.adobe.xmp"
    // Keyword (Latin-1, as IsPngKeyword accepts it) and UTF-8 text: tEXt when the text is
    // Latin-1 (zTXt from 1 KiB), iTXt otherwise.
    std::vector<std::pair<std::string, std::string>> text;
    // IPTC's IIM records, in zTXt "Raw profile type iptc" as ImageMagick writes them.
    std::string iptc;
};

struct PngWriteOptions {
    int compression = 6;  // zlib's level, 0 to 9; 0 stores the rows unfiltered
    int threads = 0;      // 0: the processors this process may run on
    int stripRows = 0;    // rows per deflate strip; 0: about 256 KiB of samples each
};

class PngStripWriter {
public:
    // Validates everything and writes the signature and the chunks before the image data.
    PngStripWriter(PngSink sink, const PngHeader& header, const PngMetadata& metadata = {},
                   const PngWriteOptions& options = {});
    ~PngStripWriter();
    PngStripWriter(const PngStripWriter&) = delete;
    PngStripWriter& operator=(const PngStripWriter&) = delete;

    // `count` rows, each width * channels interleaved samples, `stride` bytes from one
    // row's start to the next (negative for bottom-up memory). 16-bit samples are
    // uint16_t in host byte order.
    void AddRows(const void* rows, std::ptrdiff_t stride, int count);

    // Writes the rest of the image data and IEND; every row must have been added.
    void Finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
