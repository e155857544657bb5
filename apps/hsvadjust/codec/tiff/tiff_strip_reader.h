// The first page of a TIFF of 8-bit RGB(A) strips, decoded on several threads. Each strip
// of a TIFF is coded on its own, so a few decoders, each with a libtiff handle of its own
// (on the file by its name, or on its bytes in memory), decode the strips just below the
// rows last asked for, while the
// callers copy rows out of the strips already decoded. A strip is freed once all its
// pixels have been read out; rows asked for again are decoded again. The pixels are
// libtiff's own decode (TIFFReadEncodedStrip), which libvips' reader copies as they are
// for such files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace hsvadjust {

class TiffStripReader {
public:
    // nullptr for a file it does not read: tiles, planes apart, other than 8 bits, not 3
    // samples of RGB (or 4 with unassociated alpha), another fill order or sample format,
    // subsampled, or a coding libtiff cannot decode here.
    // The file at `path`, or where `path` is empty the `size` bytes at `data`, which `keep`
    // keeps alive.
    struct Source {
        std::string path;
        const std::uint8_t* data = nullptr;
        std::size_t size = 0;
        std::shared_ptr<const void> keep;
    };
    static std::unique_ptr<TiffStripReader> Open(Source source, int decoders);
    ~TiffStripReader();
    TiffStripReader(const TiffStripReader&) = delete;
    TiffStripReader& operator=(const TiffStripReader&) = delete;

    std::uint32_t width() const;
    std::uint32_t height() const;
    int bands() const;

    // Rows top..top+count-1, columns left..left+columns-1, into `out`, rows `stride` bytes
    // apart. Any thread, at once. Throws std::runtime_error with libtiff's reason for a
    // strip it cannot decode.
    void Read(std::uint32_t top, std::uint32_t count, std::uint32_t left, std::uint32_t columns, std::uint8_t* out,
              std::ptrdiff_t stride);

private:
    class Impl;
    explicit TiffStripReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
