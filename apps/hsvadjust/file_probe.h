// What hsvadjust reads from an input's bytes itself, before or beside libvips: the checks
// that keep a hostile file from costing more than its size (PNG chunk lengths), and the
// encoder settings libvips does not report (JPEG quantisation tables and sampling, TIFF
// compression and alpha association, WebP losslessness).
//
// Every reader here looks only at headers, reads through InputBytes (a file read at
// offsets, or bytes in memory) and never trusts a length it has not checked against the
// bytes that are really there.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace hsvadjust {

class InputBytes {
public:
    // Reads `fd` at offsets; the descriptor stays the caller's.
    static InputBytes File(int fd, std::uint64_t size);
    static InputBytes Memory(const std::uint8_t* data, std::uint64_t size);

    std::uint64_t size() const { return size_; }
    // False when [offset, offset + n) is not wholly inside the input.
    bool Read(std::uint64_t offset, void* out, std::size_t n) const;

private:
    int fd_ = -1;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t size_ = 0;
};

// For a PNG (by its signature): why its chunk layout is damaged (a chunk that claims more
// bytes than follow it, a length no chunk may have, a file that ends before IEND), or
// nullopt when the layout is sound or the input is not a PNG.
std::optional<std::string> CheckPngChunks(const InputBytes& bytes);

// For a BMP (by its "BM" signature): why the file cannot hold the pixels its header
// describes, or nullopt.
std::optional<std::string> CheckBmpLayout(const InputBytes& bytes);

// For a binary or plain PNM (P1 to P6 by its signature): why its header is not a sound
// one (every number a positive decimal, a maxval of 1 to 65535) or why the file cannot
// hold the samples it announces, or nullopt.
std::optional<std::string> CheckPnmLayout(const InputBytes& bytes);

struct JpegSettings {
    std::optional<int> quality;  // estimated from the quantisation tables
    bool chromaSubsampled = false;  // the colour components at a lower resolution than luma
    bool progressive = false;
};
// For a JPEG (by its SOI marker); nullopt otherwise.
std::optional<JpegSettings> ProbeJpeg(const InputBytes& bytes);

struct TiffSettings {
    int compression = 1;  // the Compression tag of the first page
    int predictor = 1;
    bool associatedAlpha = false;  // an extra sample marked as premultiplied alpha
    bool bigTiff = false;
    // The IPTC block (tag 33723) whole: libvips 8.14 reads only a quarter of it.
    std::string iptc;
};
std::optional<TiffSettings> ProbeTiff(const InputBytes& bytes);

// True for a WebP whose (first) image is VP8L, the lossless coding.
bool IsLosslessWebp(const InputBytes& bytes);

// The name of a known image format that the input's first bytes announce, for a file
// no loader takes: "Photoshop PSD", "JPEG 2000"... or "" when nothing is recognised.
std::string RecogniseFormat(const InputBytes& bytes);

}  // namespace hsvadjust
