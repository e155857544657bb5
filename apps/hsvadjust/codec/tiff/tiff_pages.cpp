/*
 * Reads the tags of each page into a TiffPageInfo, and writes pages of 8-bit RGB or RGBA from such
 * descriptions. The writer goes through StartPage, AddRows until the page's height is reached, and
 * FinishPage, once per page, then Finish; a call out of turn throws std::logic_error. Rows collect
 * in one strip buffer in the shared State, which is encoded and emptied each time it fills, so
 * memory depends on the strip's size and not on the page's height.
 */
#include "codec/tiff/tiff_pages.h"

#include "codec/tiff/tiff_open.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace hsvadjust {

namespace {

// The descriptive texts carried from a page to its output, as tiffcp carries them.
constexpr std::uint32_t kTextTags[] = {TIFFTAG_DOCUMENTNAME, TIFFTAG_IMAGEDESCRIPTION, TIFFTAG_MAKE,
                                       TIFFTAG_MODEL,        TIFFTAG_PAGENAME,         TIFFTAG_SOFTWARE,
                                       TIFFTAG_DATETIME,     TIFFTAG_ARTIST,           TIFFTAG_HOSTCOMPUTER,
                                       TIFFTAG_COPYRIGHT};

TiffPageInfo ReadPage(TIFF* tiff) {
    TiffPageInfo page;
    std::uint16_t u16 = 0;
    std::uint32_t u32 = 0;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &page.width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &page.height);
    // TIFFGetField is variadic and stores these tags as 16 bits, so they are read through u16 and
    // then widened; handing it the int fields would fill only half of each. A tag that cannot be
    // read leaves the default in place.
    if (TIFFGetField(tiff, TIFFTAG_COMPRESSION, &u16) == 1) page.compression = u16;
    if (TIFFGetField(tiff, TIFFTAG_PREDICTOR, &u16) == 1) page.predictor = u16;
    if (TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &u32) == 1) page.subfileType = u32;
    std::uint16_t extra = 0;
    std::uint16_t* kinds = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra, &kinds) == 1 && extra > 0 && kinds != nullptr)
        page.associatedAlpha = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
    float x = 0, y = 0;
    // Both resolutions must be present and above zero, or neither is kept; the page then has none
    // rather than half a pair.
    if (TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x) == 1 && TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y) == 1 && x > 0 &&
        y > 0) {
        page.hasResolution = true;
        page.xResolution = x;
        page.yResolution = y;
        if (TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &u16) == 1) page.resolutionUnit = u16;
    }
    // libtiff counts this block in 32-bit words, whatever type the file gives it.
    void* block = nullptr;
    if (TIFFGetField(tiff, TIFFTAG_RICHTIFFIPTC, &u32, &block) == 1 && block != nullptr)
        page.iptc.assign(static_cast<const char*>(block), std::size_t{u32} * 4);
    for (const std::uint32_t tag : kTextTags) {
        const char* text = nullptr;
        // The text belongs to libtiff and goes away when the next directory is read, so it is
        // copied here.
        if (TIFFGetField(tiff, tag, &text) == 1 && text != nullptr) page.texts.emplace_back(tag, text);
    }
    std::uint16_t number = 0, of = 0;
    if (TIFFGetField(tiff, TIFFTAG_PAGENUMBER, &number, &of) == 1) {
        page.hasPageNumber = true;
        page.pageNumber[0] = number;
        page.pageNumber[1] = of;
    }
    return page;
}

}  // namespace

std::vector<TiffPageInfo> ReadTiffPages(int fd) {
    std::string lastError;
    // The handle is declared after lastError and so is closed before it is destroyed: closing may
    // still write a message there.
    const std::unique_ptr<TIFF, void (*)(TIFF*)> tiff(OpenTiffOn(fd, "r", &lastError), TIFFClose);
    std::vector<TiffPageInfo> pages;
    // Opening in read mode has already loaded the first directory, so it is described before
    // moving on. The loop ends at the last directory and equally at one that cannot be read,
    // keeping the pages found until then.
    do pages.push_back(ReadPage(tiff.get()));
    while (TIFFReadDirectory(tiff.get()) == 1);
    return pages;
}

int WritableTiffCompression(int tag) {
    switch (tag) {
        case COMPRESSION_NONE:
        case COMPRESSION_LZW:
        case COMPRESSION_JPEG:
        case COMPRESSION_ADOBE_DEFLATE:
        case COMPRESSION_DEFLATE:
        case COMPRESSION_PACKBITS:
        case COMPRESSION_LZMA:
        case COMPRESSION_ZSTD:
        case COMPRESSION_WEBP:
            // Which codecs exist depends on how libtiff was built; one that is absent falls
            // through to LZW.
            if (TIFFIsCODECConfigured(static_cast<std::uint16_t>(tag)) == 1) return tag;
            break;
        default:
            break;
    }
    return COMPRESSION_LZW;
}

// Between calls within a page, rowsDone equals stripIndex * rowsPerStrip + rowsInStrip, and
// rowsInStrip stays below rowsPerStrip.
struct TiffPagesWriter::State {
    std::string lastError;
    TIFF* tiff = nullptr;
    bool inPage = false;
    std::uint32_t width = 0, height = 0;
    std::size_t rowBytes = 0;
    std::uint32_t rowsPerStrip = 0;
    std::uint32_t rowsDone = 0;  // of the page, in `strip` and written
    std::vector<std::uint8_t> strip;
    std::uint32_t rowsInStrip = 0;
    std::uint32_t stripIndex = 0;

    [[noreturn]] void Fail(const char* what) {
        throw std::runtime_error(lastError.empty() ? std::string(what) : lastError);
    }

    void WriteStrip() {
        // Nothing is pending when the height is a multiple of rowsPerStrip, and FinishPage must
        // not add an empty strip then.
        if (rowsInStrip == 0) return;
        if (TIFFWriteEncodedStrip(tiff, stripIndex, strip.data(), static_cast<tmsize_t>(rowsInStrip * rowBytes)) < 0)
            Fail("libtiff cannot write a strip");
        ++stripIndex;
        rowsInStrip = 0;
    }
};

TiffPagesWriter::TiffPagesWriter(int fd, bool bigTiff) : state_(std::make_unique<State>()) {
    state_->tiff = OpenTiffOn(fd, bigTiff ? "w8" : "w", &state_->lastError);
}

// After Finish the handle is null and nothing is closed twice. Otherwise it is closed here, while
// state_ and its lastError still exist, and errors are not reported.
TiffPagesWriter::~TiffPagesWriter() {
    if (state_->tiff != nullptr) TIFFClose(state_->tiff);
}

void TiffPagesWriter::StartPage(const TiffPageLayout& layout) {
    State& s = *state_;
    if (s.tiff == nullptr || s.inPage) throw std::logic_error("TiffPagesWriter: a page is already open");
    TIFF* tiff = s.tiff;
    const TiffPageInfo& page = layout.page;
    const int compression = WritableTiffCompression(page.compression);
    const bool alpha = layout.bands == 4;
    TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, page.subfileType);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, page.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, page.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, layout.bands);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Set before the quality, colour mode and predictor below: libtiff knows those tags only once
    // their codec is chosen. SamplesPerPixel likewise precedes ExtraSamples, whose count is
    // checked against it.
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, compression);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, layout.orientation);
    if (alpha) {
        const std::uint16_t kind = page.associatedAlpha ? EXTRASAMPLE_ASSOCALPHA : EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    // A negative quality gives 75, while 0 becomes 1 and 150 becomes 100.
    const int quality = layout.quality >= 0 ? std::clamp(layout.quality, 1, 100) : 75;
    if (compression == COMPRESSION_JPEG) {
        // libjpeg codes RGB as YCbCr, as libvips' TIFF writer has it code it; with alpha it
        // cannot, and the samples are coded as they are.
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, alpha ? PHOTOMETRIC_RGB : PHOTOMETRIC_YCBCR);
        TIFFSetField(tiff, TIFFTAG_JPEGQUALITY, quality);
        // Lets the rows be handed over as RGB although the file holds YCbCr; the conversion
        // happens inside the codec.
        if (!alpha) TIFFSetField(tiff, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    } else {
        TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
        if (compression == COMPRESSION_WEBP) TIFFSetField(tiff, TIFFTAG_WEBP_LEVEL, quality);
    }
    // Tests the compression being written, not the page's own, so a page that fell back to LZW can
    // still use a predictor.
    const bool predicts = compression == COMPRESSION_LZW || compression == COMPRESSION_ADOBE_DEFLATE ||
                          compression == COMPRESSION_DEFLATE || compression == COMPRESSION_ZSTD ||
                          compression == COMPRESSION_LZMA;
    // A floating-point predictor has no meaning for 8-bit samples: the horizontal one.
    if (predicts && page.predictor != PREDICTOR_NONE) TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL);
    if (page.hasResolution) {
        TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page.xResolution);
        TIFFSetField(tiff, TIFFTAG_YRESOLUTION, page.yResolution);
        TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, page.resolutionUnit);
    }
    for (const auto& [tag, text] : page.texts) TIFFSetField(tiff, tag, text.c_str());
    if (page.hasPageNumber) TIFFSetField(tiff, TIFFTAG_PAGENUMBER, page.pageNumber[0], page.pageNumber[1]);
    if (!layout.icc.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(layout.icc.size()), layout.icc.data());
    if (!layout.xmp.empty())
        TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(layout.xmp.size()), layout.xmp.data());
    if (!page.iptc.empty()) {
        // Whole 32-bit words, as the tag is counted.
        std::string iptc = page.iptc;
        // Rounded up with zero bytes: 10 bytes become 12, counted as 3 words.
        iptc.resize((iptc.size() + 3) / 4 * 4, '\0');
        TIFFSetField(tiff, TIFFTAG_RICHTIFFIPTC, static_cast<std::uint32_t>(iptc.size() / 4), iptc.data());
    }

    s.width = page.width;
    s.height = page.height;
    s.rowBytes = static_cast<std::size_t>(page.width) * layout.bands;
    // Strips of about 256 KiB, in whole JPEG MCU rows (16 rows at YCbCr 2x2).
    std::uint32_t rows = static_cast<std::uint32_t>(std::max<std::size_t>(1, (256 << 10) / std::max<std::size_t>(1, s.rowBytes)));
    // At 1000 pixels of 3 bands a row is 3000 bytes, so 87 rows fit and 80 are taken. At 30000
    // bytes a row only 8 fit, which rounds to 0, and the minimum of 16 applies, making the strip
    // larger than 256 KiB.
    rows = std::max<std::uint32_t>(16, rows / 16 * 16);
    // A page shorter than that is a single strip of its own height.
    s.rowsPerStrip = std::min(rows, std::max<std::uint32_t>(1, page.height));
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip);
    s.strip.assign(s.rowsPerStrip * s.rowBytes, 0);
    s.rowsDone = s.rowsInStrip = s.stripIndex = 0;
    s.inPage = true;
}

void TiffPagesWriter::AddRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count) {
    State& s = *state_;
    if (!s.inPage) throw std::logic_error("TiffPagesWriter: rows outside a page");
    // The sign is tested first, as a negative count would turn into a huge unsigned one.
    if (count < 0 || s.rowsDone + static_cast<std::uint32_t>(count) > s.height)
        throw std::logic_error("TiffPagesWriter: more rows than the page has");
    for (int i = 0; i < count; ++i) {
        // Only rowBytes are copied, so padding within the stride is skipped, and the caller may
        // reuse its rows afterwards.
        std::memcpy(s.strip.data() + s.rowsInStrip * s.rowBytes, rows + i * stride, s.rowBytes);
        ++s.rowsDone;
        if (++s.rowsInStrip == s.rowsPerStrip) s.WriteStrip();
    }
}

void TiffPagesWriter::FinishPage() {
    State& s = *state_;
    if (!s.inPage || s.rowsDone != s.height) throw std::logic_error("TiffPagesWriter: the page is not complete");
    // Writes the short last strip, which AddRows leaves pending: with 100 rows in strips of 80,
    // the final 20. It must come before the directory, which records where the strips lie.
    s.WriteStrip();
    if (TIFFWriteDirectory(s.tiff) != 1) s.Fail("libtiff cannot write the page's directory");
    s.inPage = false;
}

void TiffPagesWriter::Finish() {
    State& s = *state_;
    if (s.inPage) throw std::logic_error("TiffPagesWriter: a page is not finished");
    TIFF* tiff = s.tiff;
    // Cleared before closing, so that the destructor does not close the handle again when Fail
    // throws below.
    s.tiff = nullptr;
    // TIFFClose writes what is buffered; its failure shows in the error kept.
    s.lastError.clear();
    TIFFClose(tiff);
    // TIFFClose returns nothing, so a message that arrived since the clearing above is the only
    // sign of failure; Fail throws that message.
    if (!s.lastError.empty()) s.Fail("");
}

}  // namespace hsvadjust
