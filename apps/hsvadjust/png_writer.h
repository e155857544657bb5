// PNG output at the speed of the machine: rows in, top to bottom, in bands of any size;
// a PNG byte stream out through a sink.
//
// The rows are filtered as libpng does by default (per row, the filter with the smallest
// sum of absolute filtered bytes) and cut into strips that are deflated in parallel. Each
// strip is a raw deflate stream primed with the 32 KiB of filtered data before it and
// ended on a byte boundary, so the strips join into one zlib stream whose Adler-32 is
// combined from theirs. Only a few strips per thread are held at a time: memory does not
// grow with the image. The chunks (IHDR, iCCP, eXIf, iTXt/tEXt, IDAT, IEND) are written
// here, without libpng.
//
// Ownership: rows handed to AddRows are copied before it returns. The sink is called only
// on the thread that calls the constructor, AddRows or Finish, with the file's bytes in
// order; it reports a failure by throwing, and that exception leaves the call unchanged.
// Every other error throws std::runtime_error with a one-line message. After an error the
// writer refuses further rows; its destructor joins its threads whatever happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hsvadjust {

using PngSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

struct PngHeader {
    int width = 0;
    int height = 0;
    int channels = 3;  // 1 grey, 2 grey and alpha, 3 RGB, 4 RGBA
    int bitDepth = 8;  // 8 or 16
};

struct PngMetadata {
    std::vector<std::uint8_t> icc;  // an ICC profile, written compressed in iCCP
    std::string iccName;            // its keyword in iCCP; "icc" when empty
    // TIFF-structured EXIF ("II*\0" or "MM\0*"); a leading "Exif\0\0", as JPEG and
    // libvips carry it, is dropped.
    std::vector<std::uint8_t> exif;
    std::string xmp;  // an XMP packet (UTF-8), written in iTXt "XML:com.adobe.xmp"
    // Keyword and UTF-8 text: tEXt when the text is ASCII, iTXt otherwise. A keyword is 1
    // to 79 printable ASCII characters without leading, trailing or double spaces.
    std::vector<std::pair<std::string, std::string>> text;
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

// A whole image in one call.
void WritePng(const PngSink& sink, const PngHeader& header, const PngMetadata& metadata,
              const PngWriteOptions& options, const void* pixels, std::ptrdiff_t stride);

// A sink that appends to `file` and throws std::runtime_error naming `name` when it cannot.
PngSink PngFileSink(std::FILE* file, std::string name);

}  // namespace hsvadjust
