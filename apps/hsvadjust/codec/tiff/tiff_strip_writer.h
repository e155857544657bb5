// A one-page TIFF of 8-bit strips whose strips are coded on several threads. Each strip
// of a TIFF is coded on its own, so every worker drives libtiff's own coder on a handle
// of its own (the file's width, strip height and compression; the horizontal predictor
// applied before), fed the rows one by one as libvips' saver feeds libtiff (deflate's
// stream depends on how its input comes), and the writer puts the coded strips into the
// file in order with TIFFWriteRawStrip: the strips' bytes are those libtiff writes on one
// thread, and the directory is libtiff's, of the tags given here.
//
// Rows come in top to bottom on the caller's thread (AddRows), which also writes the
// coded strips out; a few strips a thread are in flight, fewer where strips are large, so
// that memory stays bounded. Threads start with the first full strip and are joined by
// Finish or the destructor, whatever happened. A failure throws std::runtime_error with
// libtiff's reason from AddRows or Finish and leaves the writer spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hsvadjust {

struct TiffStripImage {
    std::uint32_t width = 0, height = 0;
    int bands = 3;            // 3: RGB; 4: RGB and one extra sample
    int extraSample = 2;      // the ExtraSamples value of the fourth: 1 premultiplied, 2 unassociated alpha
    int compression = 5;      // libtiff's Compression tag: LZW, Adobe deflate or ZSTD
    int zstdLevel = 0;        // 0: libtiff's own
    int predictor = 1;        // 1 none, 2 horizontal
    std::uint32_t rowsPerStrip = 128;
    bool bigTiff = false;
    int orientation = 1;
    int resolutionUnit = 3;   // 2 inch, 3 centimetre
    double xResolution = 1, yResolution = 1;
    std::vector<std::uint8_t> icc, xmp, photoshop;
    std::vector<std::uint8_t> iptc;  // as many bytes as the tag's count says in 32-bit words
    std::uint32_t iptcWords = 0;
    std::optional<std::string> imageDescription;
    int threads = 0;  // 0: the processors this process may run on
};

class TiffStripWriter {
public:
    // Writes into `fd` from offset 0; the descriptor stays the caller's.
    TiffStripWriter(int fd, const TiffStripImage& image);
    ~TiffStripWriter();
    TiffStripWriter(const TiffStripWriter&) = delete;
    TiffStripWriter& operator=(const TiffStripWriter&) = delete;

    // `count` rows, in order, `stride` bytes apart, copied before AddRows returns.
    void AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    // After the last row: the remaining strips and the directory.
    void Finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
