// Multi-page TIFF whose pages differ in size, read and written page by page with libtiff.
// libvips stacks the pages of a file into one tall image, which needs one page size; a
// file of overviews or of scans of several sizes is therefore opened page by page, and
// its output is made here: one directory per page, each with the input page's own
// compression, predictor, subfile type, resolution and descriptive texts, and the
// pixels and blocks (ICC, XMP, IPTC) the caller hands over.
//
// ReadTiffPages describes the pages of a file; TiffPagesWriter writes pages one after
// the other, rows fed in order (strip by strip, so that memory stays flat). Both use a
// descriptor the caller keeps, and throw std::runtime_error with libtiff's reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace hsvadjust {

struct TiffPageInfo {
    std::uint32_t width = 0, height = 0;
    int compression = 1;  // the Compression tag
    int predictor = 1;
    std::uint32_t subfileType = 0;  // NewSubfileType: 1 marks a reduced-resolution page
    bool associatedAlpha = false;   // an extra sample marked as premultiplied alpha
    bool hasResolution = false;
    float xResolution = 0, yResolution = 0;
    int resolutionUnit = 2;  // inch, libtiff's default
    std::string iptc;        // tag 33723, whole
    // Descriptive ASCII tags (Artist, Make, DateTime, PageName, ...) as tag and text.
    std::vector<std::pair<std::uint32_t, std::string>> texts;
    bool hasPageNumber = false;
    std::uint16_t pageNumber[2] = {0, 0};
};

// Every page of the main chain of directories (what libvips counts as pages); `fd` is
// read from its start and stays the caller's. Throws for a file libtiff cannot open.
std::vector<TiffPageInfo> ReadTiffPages(int fd);

// A compression that TiffPagesWriter can write for 8-bit RGB(A): `tag` itself where
// libtiff encodes it, else LZW (fax codings hold one bit, old-style JPEG has no encoder).
int WritableTiffCompression(int tag);

struct TiffPageLayout {
    TiffPageInfo page;  // width and height, coding, subfile type, resolution and texts
    int bands = 3;      // 3: RGB, 4: RGB and alpha (premultiplied where page.associatedAlpha)
    int quality = -1;   // JPEG and WebP coding; -1: 75
    int orientation = 1;
    std::vector<std::uint8_t> icc;
    std::string xmp;
};

class TiffPagesWriter {
public:
    // Writes into `fd` from offset 0; the descriptor stays the caller's.
    TiffPagesWriter(int fd, bool bigTiff);
    ~TiffPagesWriter();
    TiffPagesWriter(const TiffPagesWriter&) = delete;
    TiffPagesWriter& operator=(const TiffPagesWriter&) = delete;

    void StartPage(const TiffPageLayout& layout);
    // `count` rows of the page, in order, `stride` bytes apart.
    void AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    // Every row must have been added.
    void FinishPage();
    // Closes the file; every page must be finished.
    void Finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

}  // namespace hsvadjust
