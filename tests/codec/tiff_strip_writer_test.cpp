// The TIFF strip writer against libtiff on one thread, row by row (as libvips' saver drives
// it): the same file byte for byte, for every thread count, strip height, predictor and
// kind of picture (noise that fills LZW's code table again and again, long runs, a
// gradient; LZW, deflate and ZSTD), with the metadata tags; libtiff reads back the very pixels; a file that
// cannot be written says the file system's reason.
#include "codec/tiff/tiff_strip_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace {

using hsvadjust::TiffStripImage;
using hsvadjust::TiffStripWriter;

// Draws a test picture from a TiffStripImage, writes it once with libtiff and once with
// TiffStripWriter, and compares the two files as whole byte strings. The same TiffStripImage feeds
// both writers, so size, tags, compression and strip height cannot drift apart between them. The
// written file is then decoded by libtiff and its pixels compared with the input. A writer is
// given its rows from the top down, then Finish(), and its descriptor is closed by the test after
// the writer is gone. The last two tests drive the writer directly to see how it reports a failed
// write and a wrong number of rows.
std::string ReadAll(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

enum class Pattern { kNoise, kRuns, kGradient };

// Returns rows packed without padding, width * bands bytes each. The result depends only on the
// size, the bands and the pattern, so every thread count is tried on the same pixels.
std::vector<std::uint8_t> Picture(const TiffStripImage& image, Pattern pattern) {
    const std::size_t rowBytes = std::size_t{image.width} * image.bands;
    std::vector<std::uint8_t> pixels(rowBytes * image.height);
    // A fixed seed keeps a failure repeatable: a 1001 by 300 picture always starts from 1001 * 31
    // + 300 = 31331.
    std::mt19937 random(image.width * 31 + image.height);
    for (std::size_t y = 0; y < image.height; ++y)
        for (std::size_t x = 0; x < rowBytes; ++x) {
            std::uint8_t& v = pixels[y * rowBytes + x];
            switch (pattern) {
                case Pattern::kNoise: v = static_cast<std::uint8_t>(random()); break;
                // Blocks of one colour a few hundred bytes long, a few colours in all.
                case Pattern::kRuns: v = static_cast<std::uint8_t>(((x / 301) * 7 + y / 5) % 3 * 100); break;
                // With three bands, a byte and the one three places on differ by 1 modulo 256, so
                // horizontal differencing leaves long runs of equal bytes. At x = 4, y = 10 the
                // value is 1 + 20 + 40 = 61. With four bands the offset of 40 no longer follows
                // the channel.
                case Pattern::kGradient: v = static_cast<std::uint8_t>(x / 3 + y * 2 + x % 3 * 40); break;
            }
        }
    return pixels;
}

// libtiff on one thread: libvips' saver's tags, and the rows one by one.
void WriteReference(const std::string& path, const TiffStripImage& image, const std::vector<std::uint8_t>& pixels) {
    // "w8" makes libtiff write a BigTIFF, with 64-bit offsets, instead of a classic file.
    TIFF* tiff = TIFFOpen(path.c_str(), image.bigTiff ? "w8" : "w");
    ASSERT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, image.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, image.height);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ORIENTATION, image.orientation);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, image.compression);
    // The level belongs to the ZSTD codec, so libtiff knows this tag only after the compression
    // has been set above. Zero leaves the codec's own default.
    if (image.zstdLevel > 0) TIFFSetField(tiff, TIFFTAG_ZSTD_LEVEL, image.zstdLevel);
    // Also a tag of the codec, so it has to follow the compression. Setting it to 1, which means
    // no prediction, would still put the tag in the file and change its bytes.
    if (image.predictor != 1) TIFFSetField(tiff, TIFFTAG_PREDICTOR, image.predictor);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, image.resolutionUnit);
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, image.xResolution);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, image.yResolution);
    if (!image.icc.empty())
        TIFFSetField(tiff, TIFFTAG_ICCPROFILE, static_cast<std::uint32_t>(image.icc.size()), image.icc.data());
    if (!image.xmp.empty())
        TIFFSetField(tiff, TIFFTAG_XMLPACKET, static_cast<std::uint32_t>(image.xmp.size()), image.xmp.data());
    // libtiff counts this tag in 32-bit words, not bytes, hence a count of its own instead of the
    // vector's size.
    if (image.iptcWords > 0) TIFFSetField(tiff, TIFFTAG_RICHTIFFIPTC, image.iptcWords, image.iptc.data());
    if (!image.photoshop.empty())
        TIFFSetField(tiff, TIFFTAG_PHOTOSHOP, static_cast<std::uint32_t>(image.photoshop.size()),
                     image.photoshop.data());
    if (image.imageDescription) TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, image.imageDescription->c_str());
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, image.bands);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    if (image.bands == 4) {
        // libtiff takes this tag as a count and a pointer to 16-bit values, so the setting needs a
        // variable of exactly that type.
        const std::uint16_t kind = static_cast<std::uint16_t>(image.extraSample);
        TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, 1, &kind);
    }
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, image.rowsPerStrip);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
    const std::size_t rowBytes = std::size_t{image.width} * image.bands;
    std::vector<std::uint8_t> row(rowBytes);
    for (std::uint32_t y = 0; y < image.height; ++y) {
        // libtiff's predictor may work on the row it is given.
        std::copy(pixels.begin() + y * rowBytes, pixels.begin() + (y + 1) * rowBytes, row.begin());
        // Compressed scanlines have to be written in order. The last argument, the sample, matters
        // only for separate planes.
        ASSERT_EQ(TIFFWriteScanline(tiff, row.data(), y, 0), 1);
    }
    // Closing flushes the last strip and writes the directory; until then the file is not
    // complete.
    TIFFClose(tiff);
}

// Rows handed over in uneven pieces: 1, 2, 3... rows at a time, with a stride wider than a row.
void WriteWithWriter(const std::string& path, const TiffStripImage& image, const std::vector<std::uint8_t>& pixels) {
    const std::size_t rowBytes = std::size_t{image.width} * image.bands, stride = rowBytes + 5;
    // The five spare bytes after each row hold 0xee, so a writer that took the padding for pixels
    // would produce a different file.
    std::vector<std::uint8_t> strided(stride * image.height, 0xee);
    for (std::uint32_t y = 0; y < image.height; ++y)
        std::copy(pixels.begin() + y * rowBytes, pixels.begin() + (y + 1) * rowBytes, strided.begin() + y * stride);
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    {
        // The inner scope destroys the writer before close(fd), so the descriptor stays open for
        // the writer's whole life.
        TiffStripWriter writer(fd, image);
        int piece = 1;
        // The body advances y and the loop header only the piece size, which goes from 1 to 9 and
        // starts again, 45 rows a round. Pieces therefore begin and end at changing places within
        // the strips.
        for (std::uint32_t y = 0; y < image.height; piece = piece % 9 + 1) {
            // The last piece is cut to what is left: of 97 rows, two rounds take 90, pieces of 1,
            // 2 and 3 take 6 more, and the piece of 4 becomes 1.
            const int count = static_cast<int>(std::min<std::uint32_t>(static_cast<std::uint32_t>(piece), image.height - y));
            writer.AddRows(strided.data() + y * stride, static_cast<std::ptrdiff_t>(stride), count);
            y += static_cast<std::uint32_t>(count);
        }
        writer.Finish();
    }
    close(fd);
}

// What libtiff decodes of a file, strip by strip.
std::vector<std::uint8_t> ReadBack(const std::string& path) {
    std::vector<std::uint8_t> pixels;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr);
    if (tiff == nullptr) return pixels;
    // Sized for a full strip. A short last strip decodes to fewer bytes, and only those n are
    // appended: 300 rows in strips of 128 end with one of 44.
    std::vector<std::uint8_t> strip(static_cast<std::size_t>(TIFFStripSize(tiff)));
    for (std::uint32_t s = 0; s < TIFFNumberOfStrips(tiff); ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tiff, s, strip.data(), static_cast<tmsize_t>(strip.size()));
        EXPECT_GT(n, 0);
        if (n <= 0) break;
        pixels.insert(pixels.end(), strip.begin(), strip.begin() + n);
    }
    TIFFClose(tiff);
    return pixels;
}

// Gives each test a new directory of its own and removes it with its contents afterwards.
class TiffStripWriterTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A writable array, because mkdtemp puts the name it chose in place of the X's.
        char pattern[] = "/tmp/tiff_strip_writer.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
    }
    void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }
    std::string Path(const std::string& name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

TEST_F(TiffStripWriterTest, FilesAreLibtiffsOwnOnOneThreadRowByRow) {
    struct Case {
        const char* name;
        std::uint32_t width, height, rowsPerStrip;
        int bands, predictor;
        Pattern pattern;
        bool bigTiff;
        // Cases that stop after bigTiff get LZW and no ZSTD level from these defaults.
        int compression = COMPRESSION_LZW;
        int zstdLevel = 0;
    };
    const Case cases[] = {
        // Strips of a few hundred KiB of noise: LZW's table fills and resets within each.
        {"noise", 1001, 300, 128, 3, 2, Pattern::kNoise, false},
        {"noise without predictor", 1001, 300, 128, 3, 1, Pattern::kNoise, false},
        {"long runs", 2000, 97, 16, 3, 2, Pattern::kRuns, false},
        {"long runs without predictor", 2000, 97, 16, 3, 1, Pattern::kRuns, false},
        {"gradient with alpha", 333, 129, 128, 4, 2, Pattern::kGradient, false},
        // More strips than are ever in flight, the last one short.
        {"one-row strips", 61, 257, 1, 3, 2, Pattern::kNoise, false},
        {"odd strip height", 77, 200, 7, 4, 1, Pattern::kGradient, false},
        {"one strip taller than the picture", 50, 40, 128, 3, 2, Pattern::kNoise, false},
        {"one pixel", 1, 1, 128, 3, 2, Pattern::kNoise, false},
        {"BigTIFF", 500, 300, 64, 3, 2, Pattern::kNoise, true},
        // Deflate's stream depends on how its input is handed over: row by row, as here.
        {"deflate", 700, 150, 32, 3, 2, Pattern::kGradient, false, COMPRESSION_ADOBE_DEFLATE},
        {"deflate of noise with alpha", 300, 90, 16, 4, 1, Pattern::kNoise, false, COMPRESSION_ADOBE_DEFLATE},
        {"ZSTD at level 10", 700, 150, 32, 3, 2, Pattern::kGradient, false, COMPRESSION_ZSTD, 10},
    };
    for (const Case& c : cases) {
        for (const int threads : {1, 2, 3, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", threads " + std::to_string(threads));
            TiffStripImage image;
            image.width = c.width;
            image.height = c.height;
            image.rowsPerStrip = c.rowsPerStrip;
            image.bands = c.bands;
            image.predictor = c.predictor;
            image.bigTiff = c.bigTiff;
            image.compression = c.compression;
            image.zstdLevel = c.zstdLevel;
            image.threads = threads;
            const std::vector<std::uint8_t> pixels = Picture(image, c.pattern);
            WriteReference(Path("reference.tif"), image, pixels);
            WriteWithWriter(Path("strips.tif"), image, pixels);
            const std::string reference = ReadAll(Path("reference.tif")), written = ReadAll(Path("strips.tif"));
            // Two empty files would compare equal, so the reference must hold something before the
            // comparison means anything.
            ASSERT_FALSE(reference.empty());
            // Comparing inside EXPECT_TRUE keeps a mismatch from printing both binary files into
            // the log; the sizes are given instead.
            EXPECT_TRUE(written == reference) << "the files differ (" << written.size() << " and " << reference.size()
                                              << " bytes)";
            EXPECT_TRUE(ReadBack(Path("strips.tif")) == pixels);
        }
    }
}

TEST_F(TiffStripWriterTest, MetadataTagsAreLibtiffsOwn) {
    TiffStripImage image;
    image.width = 300;
    image.height = 200;
    image.bands = 4;
    image.extraSample = EXTRASAMPLE_UNASSALPHA;
    image.orientation = 6;
    image.resolutionUnit = RESUNIT_INCH;
    // Not a whole number, so the fraction stored in the file has to be chosen just as libtiff
    // chooses it.
    image.xResolution = 299.99;
    image.yResolution = 72;
    image.icc.assign(600, 0x42);
    const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
    image.xmp.assign(xmp.begin(), xmp.end());
    image.iptc = {0x1c, 0x02, 0x78, 0x00, 0x03, 'a', 'b', 'c'};
    // The eight bytes above make two 32-bit words.
    image.iptcWords = 2;
    image.photoshop.assign(77, 0x38);
    image.imageDescription = "a description";
    image.threads = 4;
    const std::vector<std::uint8_t> pixels = Picture(image, Pattern::kGradient);
    WriteReference(Path("reference.tif"), image, pixels);
    WriteWithWriter(Path("strips.tif"), image, pixels);
    const std::string reference = ReadAll(Path("reference.tif"));
    EXPECT_TRUE(ReadAll(Path("strips.tif")) == reference);
    // And the tags are truly there, not merely missing from both.
    TIFF* tiff = TIFFOpen(Path("strips.tif").c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    const char* description = nullptr;
    std::uint16_t orientation = 0;
    std::uint32_t iccLength = 0;
    void* icc = nullptr;
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description), 1);
    EXPECT_STREQ(description, "a description");
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation), 1);
    EXPECT_EQ(orientation, 6);
    // The description and the profile pointer belong to the open TIFF, so they are used only
    // before TIFFClose.
    EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &iccLength, &icc), 1);
    EXPECT_EQ(iccLength, 600u);
    TIFFClose(tiff);
}

TEST_F(TiffStripWriterTest, AFileThatCannotBeWrittenSaysWhy) {
    // On Linux this device opens normally but fails each write with ENOSPC, which imitates a full
    // disk.
    const int fd = open("/dev/full", O_WRONLY);
    if (fd < 0) GTEST_SKIP() << "no /dev/full here";
    for (const int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        TiffStripImage image;
        image.width = 400;
        image.height = 400;
        image.rowsPerStrip = 16;
        image.threads = threads;
        const std::vector<std::uint8_t> pixels = Picture(image, Pattern::kNoise);
        // Stays 0 if nothing is thrown, which then fails the check against ENOSPC.
        int error = 0;
        try {
            TiffStripWriter writer(fd, image);
            // Hands over the whole picture at once, 25 strips of 16 rows. The test accepts the
            // error from this call or from Finish(), but it must arrive on the calling thread,
            // also with four threads.
            writer.AddRows(pixels.data(), static_cast<std::ptrdiff_t>(image.width) * 3, static_cast<int>(image.height));
            writer.Finish();
        } catch (const std::system_error& e) {
            error = e.code().value();
        }
        EXPECT_EQ(error, ENOSPC);
    }
    close(fd);
}

TEST_F(TiffStripWriterTest, RowsBeyondThePictureAreRefused) {
    TiffStripImage image;
    image.width = 10;
    image.height = 5;
    image.threads = 2;
    const int fd = open(Path("out.tif").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Six rows of 30 bytes for a picture of five, so the buffer really holds the row too many.
    const std::vector<std::uint8_t> rows(10 * 3 * 6);
    {
        TiffStripWriter writer(fd, image);
        // The refused call must not count any of its rows: had it kept five, the next call with
        // four would be refused as well.
        EXPECT_THROW(writer.AddRows(rows.data(), 30, 6), std::logic_error);
        writer.AddRows(rows.data(), 30, 4);
        // Four of five rows have been given, and finishing an incomplete picture has to throw.
        EXPECT_THROW(writer.Finish(), std::logic_error);
    }
    close(fd);
}

}  // namespace
