// The TIFF strip reader against the pixels libtiff wrote: every coding it takes, both
// predictors, alpha, strip heights, read by its name and from memory, in pieces of any
// size asked for at once from many threads, rows asked for again; the kinds it leaves to
// libvips; a damaged strip says libtiff's reason and leaves the others readable.
#include "codec/tiff/tiff_strip_reader.h"

#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using hsvadjust::TiffStripReader;

// One TIFF to be made, for Pixels and Write. The defaults give a 64x64 RGB image of 8-bit samples
// in LZW strips of 16 rows, so a test names only what differs. The cases below fill it by position
// (width, height, rowsPerStrip, bands, compression, predictor), so a field put in among these
// would shift their values.
struct Layout {
    std::uint32_t width = 64, height = 64, rowsPerStrip = 16;
    int bands = 3;
    int compression = COMPRESSION_LZW;
    int predictor = 1;
    int bits = 8;
    int photometric = PHOTOMETRIC_RGB;
    // Reaches the file only with 2 or 4 bands; Write ignores it otherwise.
    int extraSample = EXTRASAMPLE_UNASSALPHA;
    bool tiled = false, planes = false;
};

// Noise with runs in it, so that every coding has work of both kinds.
std::vector<std::uint8_t> Pixels(const Layout& l) {
    std::vector<std::uint8_t> p(std::size_t{l.width} * l.height * l.bands * (l.bits / 8));
    // The seed comes from the layout alone, so the same layout gives the same bytes on every run.
    std::mt19937 random(l.width + l.height * 7 + static_cast<unsigned>(l.compression));
    // Blocks of 97 bytes, one run and then two of noise: bytes 0 to 96 are 0, 97 to 290 are
    // random, 291 to 387 are 0 again. The run's value grows by one every 500 bytes and wraps at
    // 256, so runs far apart can be told from each other.
    for (std::size_t i = 0; i < p.size(); ++i) p[i] = (i / 97) % 3 == 0 ? static_cast<std::uint8_t>(i / 500) : static_cast<std::uint8_t>(random());
    return p;
}

// Writes the pixels in strips, but tiled or planar layouts get a constant fill, as those files are
// only offered for opening. A failed ASSERT here leaves this function only; the calling test goes
// on.
void Write(const std::string& path, const Layout& l, const std::vector<std::uint8_t>& pixels) {
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, l.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, l.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, l.bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, l.bands);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, l.photometric);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, l.compression);
    // Set after the compression, because libtiff knows this tag only once a codec that has
    // predictors is chosen.
    if (l.predictor != 1) TIFFSetField(tiff, TIFFTAG_PREDICTOR, l.predictor);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, l.planes ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    if (l.bands == 4 || l.bands == 2) {
        const std::uint16_t kind = static_cast<std::uint16_t>(l.extraSample);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    const std::size_t rowBytes = std::size_t{l.width} * l.bands * (l.bits / 8);
    std::vector<std::uint8_t> buffer;
    if (l.tiled) {
        TIFFSetField(tiff, TIFFTAG_TILEWIDTH, 16);
        TIFFSetField(tiff, TIFFTAG_TILELENGTH, 16);
        buffer.assign(static_cast<std::size_t>(TIFFTileSize(tiff)), 1);
        for (ttile_t t = 0; t < TIFFNumberOfTiles(tiff); ++t)
            TIFFWriteEncodedTile(tiff, t, buffer.data(), static_cast<tmsize_t>(buffer.size()));
    } else if (l.planes) {
        // One strip holds a whole plane, so strip number s below is also the band's number.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.height);
        buffer.assign(std::size_t{l.width} * l.height, 2);
        for (int s = 0; s < l.bands; ++s)
            TIFFWriteEncodedStrip(tiff, static_cast<tstrip_t>(s), buffer.data(), static_cast<tmsize_t>(buffer.size()));
    } else {
        // The height need not be a multiple of this: 203 rows in strips of 16 make 12 full strips
        // and a last one of 11 rows.
        TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, l.rowsPerStrip);
        for (std::uint32_t y = 0; y < l.height; ++y) {
            // Each row is copied first because libtiff's horizontal predictor may difference the
            // caller's buffer in place, which would spoil the pixels the test compares with later.
            buffer.assign(pixels.begin() + y * rowBytes, pixels.begin() + (y + 1) * rowBytes);
            ASSERT_EQ(TIFFWriteScanline(tiff, buffer.data(), y, 0), 1);
        }
    }
    // Closing flushes the last strip and writes the directory; before this the file cannot be read
    // back.
    TIFFClose(tiff);
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

class TiffStripReaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A directory for each test, so tests run side by side do not share files. mkdtemp
        // replaces the X's in place, hence an array and not a pointer to a literal.
        char pattern[] = "/tmp/tiff_strip_reader.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

    // The reader on the file by name, or on its bytes.
    std::unique_ptr<TiffStripReader> Open(const std::string& path, bool fromMemory, int decoders = 3) {
        TiffStripReader::Source source;
        if (fromMemory) {
            auto bytes = std::make_shared<std::string>(ReadAll(path));
            source.data = reinterpret_cast<const std::uint8_t*>(bytes->data());
            source.size = bytes->size();
            // Shares ownership of the string that data points into. Without it the string would be
            // gone at the end of this block, before the reader is opened.
            source.keep = bytes;
        } else {
            source.path = path;
        }
        return TiffStripReader::Open(std::move(source), decoders);
    }

private:
    std::string dir_;
};

TEST_F(TiffStripReaderTest, PixelsAreThoseWrittenHoweverTheyAreAskedFor) {
    struct Case {
        const char* name;
        Layout layout;
    };
    const Case cases[] = {
        {"LZW", {301, 203, 16, 3, COMPRESSION_LZW, 1}},
        {"LZW, horizontal predictor", {301, 203, 16, 3, COMPRESSION_LZW, 2}},
        {"LZW with alpha, strips of 7", {130, 250, 7, 4, COMPRESSION_LZW, 2}},
        {"deflate", {200, 100, 32, 3, COMPRESSION_ADOBE_DEFLATE, 2}},
        {"uncompressed, one strip", {50, 40, 128, 3, COMPRESSION_NONE, 1}},
        {"PackBits, one-row strips", {40, 90, 1, 3, COMPRESSION_PACKBITS, 1}},
    };
    for (const Case& c : cases) {
        const std::vector<std::uint8_t> pixels = Pixels(c.layout);
        // Every case reuses this name. The readers of the case before are already destroyed, as
        // they live inside the loop over fromMemory.
        Write(Path("in.tif"), c.layout, pixels);
        const std::size_t pixelBytes = static_cast<std::size_t>(c.layout.bands);
        const std::size_t rowBytes = c.layout.width * pixelBytes;
        for (const bool fromMemory : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (fromMemory ? ", from memory" : ", by name"));
            const auto reader = Open(Path("in.tif"), fromMemory);
            ASSERT_NE(reader, nullptr);
            EXPECT_EQ(reader->width(), c.layout.width);
            EXPECT_EQ(reader->height(), c.layout.height);
            EXPECT_EQ(reader->bands(), c.layout.bands);
            // Top to bottom in pieces of 5 rows, whole width: every row once.
            std::vector<std::uint8_t> whole(pixels.size());
            // Five does not divide strips of 16, so some pieces cross a border, such as rows 15 to
            // 19. With 203 rows the last piece starts at 200 and has 3.
            for (std::uint32_t y = 0; y < c.layout.height; y += 5) {
                const std::uint32_t count = std::min<std::uint32_t>(5, c.layout.height - y);
                reader->Read(y, count, 0, c.layout.width, whole.data() + y * rowBytes, static_cast<std::ptrdiff_t>(rowBytes));
            }
            EXPECT_TRUE(whole == pixels);
            // Windows of any place and size from eight threads at once, rows read again.
            std::vector<int> wrong(8, 0);
            std::vector<std::thread> threads;
            for (int t = 0; t < 8; ++t)
                threads.emplace_back([&, t] {
                    std::mt19937 random(static_cast<unsigned>(t));
                    for (int i = 0; i < 40; ++i) {
                        const std::uint32_t top = random() % c.layout.height, left = random() % c.layout.width;
                        // Never empty and never past the last row: with height 203 and top 200
                        // this gives 1 to 3 rows. The columns are bounded in the same way.
                        const std::uint32_t count = 1 + random() % (c.layout.height - top);
                        const std::uint32_t columns = 1 + random() % (c.layout.width - left);
                        std::vector<std::uint8_t> window(std::size_t{count} * columns * pixelBytes);
                        try {
                            reader->Read(top, count, left, columns, window.data(),
                                         static_cast<std::ptrdiff_t>(columns * pixelBytes));
                        } catch (const std::exception&) {
                            // An exception leaving a thread would end the whole program, so it is
                            // counted as a mismatch. Each thread writes its own slot, which needs
                            // no lock.
                            ++wrong[t];
                            continue;
                        }
                        // Compared row by row, since the window is packed at its own width while
                        // the pixels keep the full one. At 301 RGB columns, top 2 and left 10
                        // start at byte 2 * 903 + 30 = 1836.
                        for (std::uint32_t y = 0; y < count; ++y)
                            if (!std::equal(window.begin() + y * columns * pixelBytes,
                                            window.begin() + (y + 1) * columns * pixelBytes,
                                            pixels.begin() + (top + y) * rowBytes + left * pixelBytes))
                                ++wrong[t];
                    }
                });
            // All threads are joined before the counts are read.
            for (auto& thread : threads) thread.join();
            for (int t = 0; t < 8; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
        }
    }
}

TEST_F(TiffStripReaderTest, KindsItDoesNotReadAreLeftToLibvips) {
    struct Case {
        const char* name;
        Layout layout;
    };
    Layout tiled, planes, deep, grey, premultiplied, jpeg, twoExtra;
    tiled.tiled = true;
    planes.planes = true;
    deep.bits = 16;
    grey.bands = 1;
    grey.photometric = PHOTOMETRIC_MINISBLACK;
    premultiplied.bands = 4;
    // Four bands alone are no reason to refuse: the alpha case above opens with
    // EXTRASAMPLE_UNASSALPHA.
    premultiplied.extraSample = EXTRASAMPLE_ASSOCALPHA;
    jpeg.compression = COMPRESSION_JPEG;
    // libtiff's JPEG codec wants strips in multiples of 8 rows, so a change here must keep to
    // that.
    jpeg.rowsPerStrip = 16;
    twoExtra.bands = 2;
    twoExtra.photometric = PHOTOMETRIC_MINISBLACK;
    for (const Case& c : {Case{"tiled", tiled}, Case{"planes apart", planes}, Case{"16 bits", deep},
                          Case{"grey", grey}, Case{"premultiplied alpha", premultiplied}, Case{"JPEG-coded", jpeg},
                          Case{"grey and alpha", twoExtra}}) {
        SCOPED_TRACE(c.name);
        Write(Path("in.tif"), c.layout, Pixels(c.layout));
        // Refusal shows as a null reader from Open, not as an exception.
        EXPECT_EQ(Open(Path("in.tif"), false), nullptr);
    }
    // The temporary stream closes at the end of this statement, so the text is in the file before
    // Open looks at it.
    std::ofstream(Path("not.tif")) << "not a TIFF at all";
    EXPECT_EQ(Open(Path("not.tif"), false), nullptr);
}

TEST_F(TiffStripReaderTest, ADamagedStripSaysWhyAndTheOthersStillRead) {
    Layout layout;
    layout.width = 200;
    layout.height = 48;
    layout.rowsPerStrip = 16;
    const std::vector<std::uint8_t> pixels = Pixels(layout);
    Write(Path("in.tif"), layout, pixels);
    // The second strip's codes made all ones: codes LZW has not defined yet.
    std::string bytes = ReadAll(Path("in.tif"));
    TIFF* tiff = TIFFOpen(Path("in.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    // Strips count from 0, so 1 is rows 16 to 31. Both values must be taken before the handle is
    // closed.
    const std::uint64_t offset = TIFFGetStrileOffset(tiff, 1), size = TIFFGetStrileByteCount(tiff, 1);
    TIFFClose(tiff);
    ASSERT_GT(size, 4u);
    // Overwritten at the same length, so the directory and the other strips stay where they were.
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(offset + size), '\xff');
    std::ofstream(Path("damaged.tif"), std::ios::binary) << bytes;
    for (const bool fromMemory : {false, true}) {
        SCOPED_TRACE(fromMemory ? "from memory" : "by name");
        const auto reader = Open(Path("damaged.tif"), fromMemory);
        // Opening must still succeed: the damage may show only when the strip is read.
        ASSERT_NE(reader, nullptr);
        const std::size_t rowBytes = layout.width * 3;
        std::vector<std::uint8_t> rows(rowBytes * 16);
        try {
            // Rows 20 to 23 lie wholly within the damaged strip.
            reader->Read(20, 4, 0, layout.width, rows.data(), static_cast<std::ptrdiff_t>(rowBytes));
            ADD_FAILURE() << "the damaged strip was read";
        } catch (const std::runtime_error& e) {
            // This is the wording of libtiff's LZW decoder, so the check depends on the library
            // keeping it.
            EXPECT_NE(std::string(e.what()).find("code not yet in table"), std::string::npos) << e.what();
        }
        // The same reader after its failure: rows 32 to 47 are exactly the third strip, and must
        // match what was written.
        reader->Read(32, 16, 0, layout.width, rows.data(), static_cast<std::ptrdiff_t>(rowBytes));
        EXPECT_TRUE(std::equal(rows.begin(), rows.end(), pixels.begin() + 32 * rowBytes));
    }
}

}  // namespace
