// hsvadjust's image layer end to end: formats, colour conversion, alpha, metadata,
// orientation, encoder settings, animation, streaming and damaged files. Every fixture is
// made here, with libvips or byte by byte.
#include <gtest/gtest.h>
#include <tiffio.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "codec/input_bytes.h"
#include "codec/jpeg/jpeg_quality.h"
#include "codec/jpeg/jpeg_settings.h"
#include "codec/tiff/tiff_settings.h"
#include "codec/webp/webp_settings.h"
#include "image_fixtures.h"
#include "run_hsvadjust.h"

namespace {

namespace fs = std::filesystem;
using namespace hsvadjust_testing;
using vips::VImage;

// Conversion cases receive the fixture as a plain ImageIo&. C++ lets a derived test class reach
// protected members only through its own type, so Path and SaveVips have to be public for lambdas
// such as `t.SaveVips(...)` to compile.
class ImageIo : public HsvadjustTest {
public:
    void SetUp() override {
        // gtest calls only this override, so the base class's SetUp has to be called by hand.
        // StartVips follows for every test, because a test may run alone or first in its process.
        HsvadjustTest::SetUp();
        StartVips();
    }
    using HsvadjustTest::Path;
    // The suffix of `name` picks the file format, since libvips chooses its saver by extension.
    // `options` is consumed by the call (libvips deletes it), so each call needs a fresh
    // VImage::option(). Saving again under the same name replaces the earlier fixture.
    std::string SaveVips(const VImage& image, const std::string& name, vips::VOption* options = nullptr) {
        image.write_to_file(Path(name).c_str(), options);
        return Path(name);
    }
};

// Each field differs from Adjustment's defaults (180, 500, 500), so a comparison with
// Adjusted(..., kShift) on random pixels also shows up an option that was dropped on its way to
// the filter.
const Adjustment kShift{250, 700, 430};

// The order is input, output, the three adjustment options with their values, then `extra`. With
// kShift this gives `in out --hue 250 --saturation 700 --value 430`, followed by additions such as
// `--strip` or `--quality 60`.
std::vector<std::string> Args(const std::string& in, const std::string& out, const Adjustment& a,
                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {in, out, "--hue", std::to_string(a.hue), "--saturation",
                                     std::to_string(a.saturation), "--value", std::to_string(a.value)};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

::testing::AssertionResult SameSamples(const Pixels& actual, const Pixels& expected) {
    // The shapes are compared first because the loop below walks actual.bytes and uses the same
    // index in expected.bytes. With equal width, height and bands both vectors have the same
    // length, provided each Pixels holds width * height * bands samples.
    if (actual.width != expected.width || actual.height != expected.height || actual.bands != expected.bands)
        return ::testing::AssertionFailure() << "got " << actual.width << "x" << actual.height << "x" << actual.bands
                                             << ", expected " << expected.width << "x" << expected.height << "x"
                                             << expected.bands;
    for (std::size_t i = 0; i < actual.bytes.size(); ++i)
        if (actual.bytes[i] != expected.bytes[i]) {
            // Turns the byte index back into a position. For a 13-pixel-wide, 4-band image, index
            // 58 is pixel 14, reported as (1, 1), sample 2.
            const std::size_t pixel = i / static_cast<std::size_t>(actual.bands);
            return ::testing::AssertionFailure()
                   << "pixel (" << pixel % actual.width << ", " << pixel / actual.width << ") sample "
                   << i % actual.bands << ": " << int(actual.bytes[i]) << " instead of " << int(expected.bytes[i]);
        }
    return ::testing::AssertionSuccess();
}

// Counts newline characters, so a last line without its newline is not counted. A test that
// expects 1 therefore also requires the message to be terminated.
int LineCount(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// --- Colour: what the filter is given is libvips' conversion to 8-bit sRGB, rounded ---

struct ConversionCase {
    const char* name;
    std::function<std::string(ImageIo&)> make;    // writes the fixture, returns its path
    // Called after `make`, with the path it returned. The random cases ignore the path and build
    // the same image again from the same seed, while the flat-block cases open the file for its
    // size.
    std::function<Pixels(const std::string&)> expect;  // the 8-bit pixels before the filter
    bool deep;                                          // the warning line is due
};

// 16-bit samples of a libvips image, rounded to 8 bits by hand.
Pixels Rounded16(const VImage& image) {
    Pixels p;
    p.width = image.width();
    p.height = image.height();
    p.bands = image.bands();
    size_t size = 0;
    // The cast fixes the sample type at two bytes, which makes `size / 2` the number of samples.
    // write_to_memory hands over a buffer that the caller must release with g_free. Round16 then
    // takes the nearest value: 0x1234 (4660) becomes 18 and 0xabcd (43981) becomes 171.
    auto* data = static_cast<std::uint16_t*>(image.cast(VIPS_FORMAT_USHORT).write_to_memory(&size));
    for (std::size_t i = 0; i < size / 2; ++i) p.bytes.push_back(Round16(data[i]));
    g_free(data);
    return p;
}

// Grey samples (and alpha) as RGB(A), the way the filter takes them.
Pixels GreyToRgb(const Pixels& grey) {
    Pixels p;
    p.width = grey.width;
    p.height = grey.height;
    // One band becomes three and two become four, so an alpha band stays last. A pixel (g, a)
    // turns into (g, g, g, a).
    p.bands = grey.bands + 2;
    for (std::size_t i = 0; i < grey.bytes.size(); i += grey.bands) {
        for (int c = 0; c < 3; ++c) p.bytes.push_back(grey.bytes[i]);
        if (grey.bands == 2) p.bytes.push_back(grey.bytes[i + 1]);
    }
    return p;
}

std::string Raw16(const VImage& image) {
    size_t size = 0;
    // The buffer holds samples in the machine's byte order, while PNG stores 16-bit samples high
    // byte first, so each one goes through Be16. There is no cast here: the image must already
    // have 16-bit samples, or `size / 2` would not count them.
    auto* data = static_cast<std::uint16_t*>(image.write_to_memory(&size));
    std::string rows;
    for (std::size_t i = 0; i < size / 2; ++i) rows += Be16(data[i]);
    g_free(data);
    return rows;
}

// Colour spaces that are not RGB: flat 16 x 16 blocks, one colour each, so that a JPEG
// at quality 100 decodes back to exactly the samples written. What each colour becomes
// in 8-bit sRGB is stored, measured once on Debian 12 (libvips 8.14, lcms2): through the
// file's profile it is within 1 per sample of ImageMagick's conversion through the same
// two profiles; without a profile libvips assumes its own CMYK profile by another route
// (within 8 of ImageMagick through that profile). The Lab colours are white, black,
// L* 50 grey and the sRGB primaries, whose sRGB values are known.
constexpr int kBlock = 16;
using Colour = std::array<std::uint8_t, 3>;
// Entry i of this table and entry i of the two sRGB tables below belong together, as block i of
// the picture. Adding or moving a colour means changing all three in step, and the new sRGB values
// have to be measured, not calculated here.
const std::vector<std::array<std::uint8_t, 4>> kCmykColours = {
    {0, 0, 0, 0}, {255, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 255, 0}, {0, 0, 0, 255}, {64, 128, 192, 32}};
const std::vector<Colour> kCmykWithProfileAsSrgb = {
    {255, 255, 255}, {0, 156, 228}, {234, 23, 133}, {255, 240, 0}, {41, 35, 43}, {169, 117, 78}};
const std::vector<Colour> kCmykAsSrgb = {
    {255, 255, 255}, {0, 157, 228}, {235, 30, 132}, {255, 238, 0}, {40, 35, 43}, {173, 117, 78}};
// Paired by index with kLabAsSrgb in the same way: the third entry, L* 50 grey, is expected as
// 119, 119, 119.
const std::vector<std::array<float, 3>> kLabColours = {
    {100, 0, 0}, {0, 0, 0}, {50, 0, 0}, {53.24f, 80.09f, 67.20f}, {87.73f, -86.18f, 83.18f}, {32.30f, 79.19f, -107.86f}};
const std::vector<Colour> kLabAsSrgb = {
    {255, 255, 255}, {0, 0, 0}, {119, 119, 119}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};

VImage CmykBlocks(bool withProfile) {
    // Six colours give a picture of 96 x 16. A JPEG codes blocks of 8 x 8 samples, and with chroma
    // halved both ways a unit covers 16 x 16 pixels, so with kBlock at 16 no coded block mixes two
    // colours. A smaller kBlock could break the exact round trip.
    Pixels p{kBlock * static_cast<int>(kCmykColours.size()), kBlock, 4, {}};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            // The column alone picks the colour, so all rows are alike: x = 40 falls into block 2,
            // which is {0, 255, 0, 0}.
            const auto& c = kCmykColours[static_cast<std::size_t>(x / kBlock)];
            p.bytes.insert(p.bytes.end(), c.begin(), c.end());
        }
    // The copy changes only the label, not the samples. Four bands of bytes do not say by
    // themselves that they are CMYK, and the savers and colour conversions go by this
    // interpretation.
    VImage cmyk = FromPixels(p).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_CMYK));
    if (withProfile) {
        // libvips' own CMYK profile, taken from an image it converted.
        const std::string icc = Blob(RandomImage8(1, 1, 3, 1).icc_transform("cmyk"), VIPS_META_ICC_NAME);
        // The blob is copied into the image, because `icc` goes out of scope at the end of this
        // block.
        vips_image_set_blob_copy(cmyk.get_image(), VIPS_META_ICC_NAME, icc.data(), icc.size());
    }
    return cmyk;
}

VImage LabBlocks() {
    const int width = kBlock * static_cast<int>(kLabColours.size());
    std::vector<float> samples;
    for (int y = 0; y < kBlock; ++y)
        for (int x = 0; x < width; ++x) {
            const auto& c = kLabColours[static_cast<std::size_t>(x / kBlock)];
            samples.insert(samples.end(), c.begin(), c.end());
        }
    // new_from_memory does not copy the samples, it only refers to the local vector. The final
    // copy_memory renders the picture into memory of its own before the vector is destroyed;
    // without it the returned image would read freed memory.
    return VImage::new_from_memory(samples.data(), samples.size() * sizeof(float), width, kBlock, 3, VIPS_FORMAT_FLOAT)
        .copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_LAB))
        .copy_memory();
}

// The stored sRGB of each block, as an image the size of the fixture at `path`.
Pixels FlatBlocks(const std::string& path, const std::vector<Colour>& colours) {
    // Only the size is taken from the file; its samples are not looked at. `colours` needs an
    // entry for every 16 columns of that width, since the lookup below is not range-checked.
    const VImage file = VImage::new_from_file(path.c_str());
    Pixels p{file.width(), file.height(), 3, {}};
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            const Colour& c = colours[static_cast<std::size_t>(x / kBlock)];
            p.bytes.insert(p.bytes.end(), c.begin(), c.end());
        }
    return p;
}

// Checks the premise of the CMYK cases: the tables of expected sRGB values hold only if the JPEG
// decodes to exactly the samples that were written. When this test fails, the fixture is at fault
// and not hsvadjust.
TEST(ImageFixtures, CmykBlocksDecodeToTheirOwnSamples) {
    StartVips();
    // This test has no fixture directory of its own, so the process id keeps test processes
    // running at the same time from using one another's file.
    const fs::path path = fs::temp_directory_path() / ("cmyk-blocks-" + std::to_string(getpid()) + ".jpg");
    CmykBlocks(false).write_to_file(path.c_str(), VImage::option()->set("Q", 100));
    const Pixels decoded = ToPixels(VImage::new_from_file(path.c_str()));
    // ToPixels has already taken the samples, so the file can go before the first ASSERT; a
    // failing assertion returns at once and would leave it behind.
    fs::remove(path);
    ASSERT_EQ(decoded.bands, 4);
    // The first row is enough because CmykBlocks makes all rows alike, so the index is simply 4 *
    // x + c.
    for (int x = 0; x < decoded.width; ++x)
        for (int c = 0; c < 4; ++c)
            ASSERT_EQ(decoded.bytes[static_cast<std::size_t>(4 * x + c)], kCmykColours[static_cast<std::size_t>(x / kBlock)][c])
                << "pixel " << x << " sample " << c;
}

// Each case writes a fixture, works out by an independent route which 8-bit pixels the filter
// should receive, and applies the kernel to them. Comparing that with the program's PNG checks
// conversion, rounding and alpha in one step, and PNG adds no loss of its own.
TEST_F(ImageIo, ColourIsLibvipsConversionToRoundedEightBitSrgbThenTheFilter) {
    const int w = 13, h = 9;
    const std::vector<ConversionCase> cases = {
        {"16-bit RGB PNG",
         [](ImageIo& t) { return t.SaveVips(RandomImage16(w, h, 3, 1), "in.png"); },
         [](const std::string&) { return Rounded16(RandomImage16(w, h, 3, 1)); }, true},
        {"16-bit RGBA PNG",
         [](ImageIo& t) { return t.SaveVips(RandomImage16(w, h, 4, 2), "in.png"); },
         [](const std::string&) { return Rounded16(RandomImage16(w, h, 4, 2)); }, true},
        {"16-bit grey PNG",
         [](ImageIo& t) { return t.SaveVips(RandomImage16(w, h, 1, 3), "in.png"); },
         [](const std::string&) { return GreyToRgb(Rounded16(RandomImage16(w, h, 1, 3))); }, true},
        {"16-bit grey and alpha PNG",
         [](ImageIo& t) { return t.SaveVips(RandomImage16(w, h, 2, 4), "in.png"); },
         [](const std::string&) { return GreyToRgb(Rounded16(RandomImage16(w, h, 2, 4))); }, true},
        {"16-bit RGB PNG with tRNS",
         [](ImageIo& t) {
             // Every third pixel takes the transparent colour.
             VImage image = RandomImage16(w, h, 3, 5);
             std::string rows = Raw16(image);
             const std::string transparent = Be16(0x1234) + Be16(0xabcd) + Be16(0x0042);
             // A 16-bit RGB pixel takes 6 bytes, so pixel p starts at p * 6. Replacing 6 bytes by
             // 6 keeps the scanlines aligned. Of the 117 pixels, numbers 0, 3, 6 and so on become
             // transparent, 39 in all.
             for (std::size_t p = 0; p < static_cast<std::size_t>(w * h); p += 3) rows.replace(p * 6, 6, transparent);
             // Bit depth 16 with colour type 2 is plain RGB. The tRNS chunk then holds one colour
             // as three 16-bit values, and a reader gives alpha 0 to pixels that match it exactly,
             // before any rounding to 8 bits.
             WriteFile(t.Path("in.png"), MakePng(w, h, 16, 2, rows, {{"tRNS", transparent}}));
             return t.Path("in.png");
         },
         [](const std::string&) {
             Pixels rgb = Rounded16(RandomImage16(w, h, 3, 5));
             Pixels p{w, h, 4, {}};
             for (std::size_t i = 0; i < static_cast<std::size_t>(w * h); ++i) {
                 // Mirrors the fixture: each third pixel has the transparent colour rounded to
                 // (18, 171, 0) with alpha 0, and the others have their own rounded samples with
                 // alpha 255. The colour under alpha 0 is expected to be kept and adjusted too.
                 if (i % 3 == 0) {
                     p.bytes.insert(p.bytes.end(), {Round16(0x1234), Round16(0xabcd), Round16(0x0042), 0});
                 } else {
                     p.bytes.insert(p.bytes.end(), rgb.bytes.begin() + 3 * i, rgb.bytes.begin() + 3 * i + 3);
                     p.bytes.push_back(255);
                 }
             }
             return p;
         },
         true},
        {"8-bit grey PNG with tRNS",
         [](ImageIo& t) {
             std::string rows;
             // Multiplying by 7 modulo 256 gives 117 different greys, so the value 14 named in
             // tRNS occurs once, at i = 2. That one pixel is expected with alpha 0. The tRNS value
             // takes two bytes even for 8-bit grey, hence Be16.
             for (int i = 0; i < w * h; ++i) rows += static_cast<char>(i * 7 % 256);
             WriteFile(t.Path("in.png"), MakePng(w, h, 8, 0, rows, {{"tRNS", Be16(14)}}));
             return t.Path("in.png");
         },
         [](const std::string&) {
             Pixels p{w, h, 4, {}};
             for (int i = 0; i < w * h; ++i) {
                 const auto g = static_cast<std::uint8_t>(i * 7 % 256);
                 p.bytes.insert(p.bytes.end(), {g, g, g, static_cast<std::uint8_t>(g == 14 ? 0 : 255)});
             }
             return p;
         },
         false},
        {"palette PNG with tRNS",
         [](ImageIo& t) {
             // `alpha` is built from a list of characters because its first byte is zero, which
             // would end a C string. It has four entries for a palette of five.
             std::string palette, alpha = {'\x00', '\x80', '\xff', '\x10'}, rows;
             for (int i = 0; i < 4; ++i) palette += std::string{char(i * 60), char(255 - i * 50), char(i * 13 + 7)};
             for (int i = 0; i < w * h; ++i) rows += static_cast<char>(i % 5);  // index 4: no tRNS entry, opaque
             // The fifth colour is appended after the four calculated ones, so it gets index 4.
             // PNG treats palette entries beyond the end of tRNS as opaque.
             palette += std::string{'\x11', '\x22', '\x33'};
             WriteFile(t.Path("in.png"), MakePng(w, h, 8, 3, rows, {{"PLTE", palette}, {"tRNS", alpha}}));
             return t.Path("in.png");
         },
         [](const std::string&) {
             const std::uint8_t alpha[] = {0x00, 0x80, 0xff, 0x10, 0xff};
             Pixels p{w, h, 4, {}};
             for (int i = 0; i < w * h; ++i) {
                 // Works the palette out again. Index 2, for example, is (120, 155, 33) with alpha
                 // 0xff, and index 1 is (60, 205, 20) with alpha 0x80.
                 const int k = i % 5;
                 if (k < 4)
                     p.bytes.insert(p.bytes.end(), {std::uint8_t(k * 60), std::uint8_t(255 - k * 50),
                                                    std::uint8_t(k * 13 + 7), alpha[k]});
                 else
                     p.bytes.insert(p.bytes.end(), {0x11, 0x22, 0x33, 0xff});
             }
             return p;
         },
         false},
        {"16-bit RGB TIFF",
         [](ImageIo& t) { return t.SaveVips(RandomImage16(w, h, 3, 6), "in.tif"); },
         [](const std::string&) { return Rounded16(RandomImage16(w, h, 3, 6)); }, true},
        {"16-bit RGBA TIFF",
         [](ImageIo& t) { return t.SaveVips(RandomImage16(w, h, 4, 7), "in.tif"); },
         [](const std::string&) { return Rounded16(RandomImage16(w, h, 4, 7)); }, true},
        {"8-bit grey TIFF",
         [](ImageIo& t) { return t.SaveVips(RandomImage8(w, h, 1, 8), "in.tif"); },
         [](const std::string&) { return GreyToRgb(ToPixels(RandomImage8(w, h, 1, 8))); }, false},
        {"CMYK JPEG with its profile",
         [](ImageIo& t) { return t.SaveVips(CmykBlocks(true), "in.jpg", VImage::option()->set("Q", 100)); },
         [](const std::string& path) { return FlatBlocks(path, kCmykWithProfileAsSrgb); }, false},
        {"CMYK JPEG without a profile",
         [](ImageIo& t) { return t.SaveVips(CmykBlocks(false), "in.jpg", VImage::option()->set("Q", 100)); },
         [](const std::string& path) { return FlatBlocks(path, kCmykAsSrgb); }, false},
        {"Lab TIFF",
         [](ImageIo& t) { return t.SaveVips(LabBlocks(), "in.tif"); },
         [](const std::string& path) { return FlatBlocks(path, kLabAsSrgb); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The order matters: `make` has to write the file before `expect` runs, since FlatBlocks
        // opens it.
        const std::string in = c.make(*this);
        const Pixels before = c.expect(in);
        const Result r = RunHsvadjust(Args(in, Path("out.png"), kShift));
        ASSERT_EQ(r.status, 0) << r.err;
        // Compares both ways: the warning must appear for the deep inputs and must be absent for
        // the 8-bit ones.
        EXPECT_EQ(r.err.find("more than 8 bits per channel") != std::string::npos, c.deep) << r.err;
        // The alpha channel comes back as it went in; the colours are the filter's.
        EXPECT_TRUE(SameSamples(ReadPixels(Path("out.png")), Adjusted(before, kShift)));
        // The cases share names such as in.png, so each fixture is removed before the next case
        // writes its own.
        fs::remove(in);
    }
}

// --- Metadata ---

struct MetadataInput {
    // Used twice: as the suffix of the fixture, and as the suffix of the first output, so that
    // each format is also written back to itself.
    const char* extension;
    bool exif, xmp, iptc;  // what the format can bring in through libvips
    bool orientation;
};

// Each input format gets a fixture with all the metadata attached. It is read back to see what the
// format really stored, then run to its own format and to JPEG. The flags in the table decide
// which checks apply, so a new format needs flags that match what libvips reads from it.
TEST_F(ImageIo, ExifXmpIccAndOrientationAreCarriedToEveryOutputThatHoldsThem) {
    const bool heif = CanWriteHeif();
    // libvips reads no EXIF from a TIFF and writes none into one.
    const MetadataInput inputs[] = {
        {"jpg", true, true, true, true}, {"png", true, true, false, true}, {"webp", true, true, false, true},
        {"tif", false, true, true, true}, {"heic", true, false, false, false},
    };
    // The picture is wider than high on purpose of the checks below: a width of 16 in the output
    // shows that the pixels were left as stored and only the tag was carried.
    VImage base = RandomImage8(16, 8, 3, 21);
    // The conversion is made only to obtain a profile to attach. `base` itself is not converted,
    // so its samples stay as generated.
    const std::string icc = Blob(base.icc_transform("p3"), VIPS_META_ICC_NAME);
    ASSERT_FALSE(icc.empty());
    for (const auto& input : inputs) {
        SCOPED_TRACE(input.extension);
        if (std::string(input.extension) == "heic" && !heif) continue;
        // The metadata calls below change the image in place. A fresh copy for each format keeps
        // the blocks of one round out of the next.
        VImage image = base.copy();
        vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, icc.data(), icc.size());
        const std::string exif = ExifWithGps(6);
        const std::string xmp = XmpPacket();
        vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
        vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
        // IPTC as each format holds it: an IIM record (a caption), in a JPEG inside
        // Photoshop's APP13 resource block, in a TIFF padded to whole 32-bit words.
        const std::string record("\x1c\x02\x78\x00\x08greeting", 13);
        // The JPEG form states the length 13 and adds one zero, because resource data is padded to
        // an even size. The TIFF form adds three zeros, giving 16 bytes or four 32-bit words.
        const std::string iptc = std::string(input.extension) == "jpg"
                                     ? std::string("Photoshop 3.0") + '\0' + "8BIM\x04\x04" + std::string(2, '\0') + Be32(13) + record + '\0'
                                     : record + std::string(3, '\0');
        // libvips 8.14's TIFF writer keeps a quarter of the block: handed four times its
        // length, it writes the fixture's block whole.
        std::string stored = iptc;
        // For the 16-byte TIFF block this hands the writer 64 bytes. `iptc` itself stays at 16,
        // since it is what the comparisons further down expect to read back.
        if (std::string(input.extension) == "tif") stored.resize(iptc.size() * 4, '\0');
        vips_image_set_blob_copy(image.get_image(), VIPS_META_IPTC_NAME, stored.data(), stored.size());
        // The same value that ExifWithGps(6) put into the EXIF block, so the image's own field and
        // the block do not contradict each other.
        image.set(VIPS_META_ORIENTATION, 6);
        // 300 pixels per inch.
        image = image.copy(VImage::option()->set("xres", 300 / 25.4)->set("yres", 300 / 25.4));
        const std::string in = SaveVips(image, std::string("in.") + input.extension);
        const VImage read = VImage::new_from_file(in.c_str());
        // Checks the fixture before the program runs: if the writer had dropped the profile, the
        // failure should point here and not at hsvadjust.
        ASSERT_EQ(Blob(read, VIPS_META_ICC_NAME), icc);
        if (input.iptc) {
            ASSERT_EQ(Blob(read, VIPS_META_IPTC_NAME), iptc);
        }

        for (const std::string& out : {std::string("out.") + input.extension, std::string("out.jpg")}) {
            SCOPED_TRACE(out);
            const Result r = RunHsvadjust(Args(in, Path(out), kShift));
            ASSERT_EQ(r.status, 0) << r.err;
            const VImage written = VImage::new_from_file(Path(out).c_str());
            const bool tiff = out == "out.tif", heicOut = out == "out.heic";
            const bool holdsResolution = out == "out.png" || out == "out.jpg" || tiff;
            if (holdsResolution && (input.extension == std::string("png") || input.extension == std::string("jpg") ||
                                    input.extension == std::string("tif"))) {
                // libvips counts in pixels per millimetre, so 300 per inch is about 11.81. The
                // tolerance covers formats that store the resolution in whole units of their own;
                // PNG's whole pixels per metre, 11811, read back as 11.811.
                EXPECT_NEAR(written.xres(), 300 / 25.4, 0.01);
            }
            EXPECT_EQ(Blob(written, VIPS_META_ICC_NAME), icc);
            if (input.exif && !tiff) {
                EXPECT_EQ(Field(written, "exif-ifd0-Make"), Field(read, "exif-ifd0-Make"));
                // Field returns "" for a missing entry, so the equality below would also hold if
                // both files had lost the position. This line rules that out.
                EXPECT_NE(Field(written, "exif-ifd3-GPSLatitude"), "");
                EXPECT_EQ(Field(written, "exif-ifd3-GPSLatitude"), Field(read, "exif-ifd3-GPSLatitude"));
                EXPECT_EQ(Field(written, "exif-ifd3-GPSLatitudeRef"), Field(read, "exif-ifd3-GPSLatitudeRef"));
            }
            if (input.xmp && !heicOut) {
                EXPECT_EQ(Blob(written, VIPS_META_XMP_NAME), xmp);
            }
            // libvips keeps each format's own form of IPTC, so it goes only JPEG to JPEG and TIFF to TIFF.
            if (input.iptc && out.substr(4) == input.extension) {
                EXPECT_EQ(Blob(written, VIPS_META_IPTC_NAME), iptc);
            }
            // Upright in every viewer: the tag kept, or (HEIF, which viewers turn by its
            // own boxes, not by EXIF) the pixels turned.
            const int orientation = written.get_typeof(VIPS_META_ORIENTATION) ? written.get_int(VIPS_META_ORIENTATION) : 1;
            if (input.orientation && !heicOut) {
                EXPECT_EQ(orientation, 6);
                EXPECT_EQ(written.width(), 16);
            } else if (input.orientation) {
                EXPECT_EQ(orientation, 1);
                EXPECT_EQ(written.width(), 8);
            } else {
                EXPECT_EQ(orientation, 1);
            }
        }
    }
}

// The tEXt chunks of a PNG file, as keyword and text, in file order.
std::vector<std::pair<std::string, std::string>> PngTexts(const std::string& bytes) {
    std::vector<std::pair<std::string, std::string>> texts;
    // Starts after the 8-byte PNG signature. Each chunk has 4 bytes of length, 4 of type, the data
    // and 4 of CRC, and the condition stops the walk when not even an empty chunk would fit. CRCs
    // are not checked.
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = static_cast<std::uint8_t>(bytes[at]) << 24 | static_cast<std::uint8_t>(bytes[at + 1]) << 16 |
                                     static_cast<std::uint8_t>(bytes[at + 2]) << 8 | static_cast<std::uint8_t>(bytes[at + 3]);
        if (bytes.compare(at + 4, 4, "tEXt") == 0) {
            const std::string data = bytes.substr(at + 8, length);
            // A zero byte separates keyword and text. Without one, the whole data becomes the
            // keyword and the text is empty.
            const std::size_t nul = data.find('\0');
            texts.emplace_back(data.substr(0, nul), nul == std::string::npos ? "" : data.substr(nul + 1));
        }
        // The length field counts the data alone; the 12 bytes are length, type and CRC. A tEXt
        // chunk with 13 bytes of data therefore takes 25 bytes.
        at += 12 + length;
    }
    return texts;
}

TEST_F(ImageIo, PngTextIsCarriedUnderEveryKeywordPngAllows) {
    // Latin-1 letters are keyword characters; the C1 controls (128 to 160) are not, and
    // such a text is dropped without costing the file.
    const std::string rows(4 * 2 * 3, '\x40');
    // The lengths are passed explicitly because each literal contains the zero byte between
    // keyword and text, where a plain C string would end. The first is 7 + 1 + 5 = 13 bytes.
    WriteFile(Path("in.png"), MakePng(4, 2, 8, 2, rows,
                                      {{"tEXt", std::string("Comment\0plain", 13)},
                                       {"tEXt", std::string("Caf\xe9 note\0Latin-1 key", 22)},
                                       {"tEXt", std::string("Bad\x85key\0control", 15)}}));
    const Result r = RunHsvadjust(Args(Path("in.png"), Path("out.png"), kShift));
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::pair<std::string, std::string>> expected = {{"Comment", "plain"},
                                                                        {"Caf\xe9 note", "Latin-1 key"}};
    // The whole list is compared, so the order counts, the text with the control character must be
    // gone, and a tEXt chunk added by the writer would fail as well.
    EXPECT_EQ(PngTexts(ReadFile(Path("out.png"))), expected);
}

TEST_F(ImageIo, StripDropsMetadataAfterTurningThePixelsUpright) {
    VImage image = RandomImage8(16, 8, 3, 22);
    const std::string exif = ExifWithGps(6), xmp = XmpPacket();
    vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
    vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
    image.set(VIPS_META_ORIENTATION, 6);
    const std::string in = SaveVips(image, "in.png");
    const Result r = RunHsvadjust(Args(in, Path("out.png"), kShift, {"--strip"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const VImage written = VImage::new_from_file(Path("out.png").c_str());
    // get_typeof returns 0 for a field that is not there, which is how a missing block shows.
    EXPECT_EQ(written.get_typeof(VIPS_META_EXIF_NAME), 0u);
    EXPECT_EQ(written.get_typeof(VIPS_META_XMP_NAME), 0u);
    EXPECT_EQ(written.get_typeof(VIPS_META_ICC_NAME), 0u);
    // Orientation 6 is shown by a quarter turn clockwise, so the expected picture is the adjusted
    // one turned by rot90: 16 x 8 becomes 8 x 16. With the tag gone, the pixels alone have to be
    // upright.
    const Pixels upright = ToPixels(FromPixels(Adjusted(ToPixels(image), kShift)).rot90());
    EXPECT_TRUE(SameSamples(ReadPixels(Path("out.png")), upright));
}

// Where the output has no orientation tag, the pixels are turned: each of the seven
// turned and mirrored orientations, into PPM, and one into BMP (through ImageMagick).
TEST_F(ImageIo, OrientationIsAppliedToOutputsThatCannotHoldIt) {
    const VImage base = RandomImage8(11, 6, 3, 23);
    const Pixels adjusted = Adjusted(ToPixels(base), kShift);
    const std::pair<int, const char*> cases[] = {{2, "ppm"}, {3, "ppm"}, {4, "ppm"}, {5, "ppm"},
                                                 {6, "ppm"}, {7, "ppm"}, {8, "ppm"}, {6, "bmp"}};
    for (const auto& [orientation, extension] : cases) {
        SCOPED_TRACE(std::to_string(orientation) + " " + extension);
        VImage image = base.copy();
        image.set(VIPS_META_ORIENTATION, orientation);
        // Quality 100 without chroma subsampling keeps the JPEG close to the random picture. The
        // comparison does not depend on that, since it starts from the decoded file.
        const std::string in = SaveVips(image, "in.jpg", VImage::option()->set("Q", 100)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF));
        // The JPEG's own decoded pixels are what the filter is given.
        VImage decoded = VImage::new_from_file(in.c_str());
        // Makes sure the fixture really carries the tag; without it an unturned output would be
        // expected and the case would prove nothing.
        ASSERT_EQ(decoded.get_int(VIPS_META_ORIENTATION), orientation);
        VImage expected = FromPixels(Adjusted(ToPixels(decoded), kShift));
        // FromPixels makes an image from bare samples, so the tag is set again for autorot to know
        // the turn or mirror. The picture is 11 x 6, and orientations 5 to 8 turn it into 6 x 11,
        // so a missing quarter turn already shows in the size.
        expected.set(VIPS_META_ORIENTATION, orientation);
        const std::string out = Path(std::string("out.") + extension);
        const Result r = RunHsvadjust(Args(in, out, kShift));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(SameSamples(ReadPixels(out), ToPixels(expected.autorot())));
        (void)adjusted;
    }
}

// --- Encoder settings like the input's ---

TEST_F(ImageIo, JpegIsWrittenAtTheInputsQualityAndSubsamplingUnlessToldOtherwise) {
    const VImage image = RandomImage8(40, 24, 3, 24);
    // Encodes the same picture with libvips at a given quality and returns only the tables and
    // sampling factors. These depend on the settings and not on the pixels, so they can be
    // compared with a file made from adjusted pixels.
    auto reference = [&](int quality, VipsForeignSubsample subsample) {
        VipsBlob* blob = image.jpegsave_buffer(VImage::option()->set("Q", quality)->set("subsample_mode", subsample));
        size_t size = 0;
        const auto* data = static_cast<const char*>(vips_blob_get(blob, &size));
        // Copies the bytes out before the blob is released on the next line, as `data` points into
        // the blob.
        const std::string bytes(data, size);
        vips_area_unref(VIPS_AREA(blob));
        return ReadJpegLayout(bytes);
    };
    struct Case {
        const char* input;  // "jpg" written at `quality` with `subsample`, or "png"
        int quality;
        VipsForeignSubsample subsample;
        std::vector<std::string> extra;
        int expectedQuality;  // 0: the input's own tables and sampling, exactly
        VipsForeignSubsample expectedSubsample;
    };
    const Case cases[] = {
        {"jpg", 50, VIPS_FOREIGN_SUBSAMPLE_ON, {}, 0, {}},
        {"jpg", 75, VIPS_FOREIGN_SUBSAMPLE_OFF, {}, 0, {}},
        {"jpg", 93, VIPS_FOREIGN_SUBSAMPLE_ON, {}, 0, {}},
        {"jpg", 98, VIPS_FOREIGN_SUBSAMPLE_OFF, {}, 0, {}},
        // --quality: the IJG tables of that quality, 4:2:0 below 90.
        {"jpg", 93, VIPS_FOREIGN_SUBSAMPLE_OFF, {"--quality", "60"}, 60, VIPS_FOREIGN_SUBSAMPLE_ON},
        // Not a JPEG: 90, and libvips' choice of subsampling at 90 (none).
        {"png", 0, VIPS_FOREIGN_SUBSAMPLE_AUTO, {}, 90, VIPS_FOREIGN_SUBSAMPLE_AUTO},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " " + std::to_string(c.quality));
        const std::string in = std::string(c.input) == "jpg"
                                   ? SaveVips(image, "in.jpg", VImage::option()->set("Q", c.quality)->set("subsample_mode", c.subsample))
                                   : SaveVips(image, "in.png");
        const Result r = RunHsvadjust(Args(in, Path("out.jpg"), kShift, c.extra));
        ASSERT_EQ(r.status, 0) << r.err;
        const JpegLayout written = ReadJpegLayout(ReadFile(Path("out.jpg")));
        // An expected quality of 0 compares the output with the input file itself, and
        // expectedSubsample is then not used. Otherwise the comparison is with a fresh encoding:
        // the JPEG of quality 93 run with `--quality 60` has to match reference(60, ON).
        const JpegLayout expected =
            c.expectedQuality == 0 ? ReadJpegLayout(ReadFile(in)) : reference(c.expectedQuality, c.expectedSubsample);
        EXPECT_EQ(written.tables, expected.tables);
        EXPECT_EQ(written.sampling, expected.sampling);
    }
}

// Without --quality every lossy format is written at 90, as --help says, never at its
// encoder's own default (HEIF and AVIF 50, JPEG XL 75, JPEG 2000 lower, a TIFF's JPEG 75):
// the same bytes as an explicit --quality 90, and not those of --quality 50, so the
// quality is known to reach the encoder.
TEST_F(ImageIo, LossyOutputsWithoutQualityAreWrittenAtNinety) {
    const VImage image = RandomImage8(48, 32, 3, 26);
    struct Case {
        const char* name;
        std::function<std::string(ImageIo&)> input;
        const char* output;
    };
    const auto png = [&](ImageIo& t) { return t.SaveVips(image, "in.png"); };
    const Case cases[] = {
        {"webp", png, "webp"},
        {"heif", png, "heic"},
        {"avif", png, "avif"},
        {"jpeg_xl", png, "jxl"},
        {"jpeg_2000", png, "jp2"},
        {"jpeg_2000_codestream", png, "j2k"},
        {"jpeg_from_png", png, "jpg"},
        // A JPEG-compressed TIFF stays so: at 90, not at the input's unknown quality.
        {"tiff_jpeg", [&](ImageIo& t) {
             return t.SaveVips(image, "in.tif", VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_JPEG)->set("Q", 50));
         }, "tif"},
    };
    const bool heif = CanWriteHeif();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string ext = c.output;
        if (!heif && (ext == "heic" || ext == "avif")) continue;
        const std::string in = c.input(*this);
        std::map<std::string, std::string> written;
        for (const std::string quality : {"", "90", "50"}) {
            const std::string out = Path("out" + quality + "." + ext);
            const Result r = RunHsvadjust(
                Args(in, out, kShift, quality.empty() ? std::vector<std::string>{} : std::vector<std::string>{"--quality", quality}));
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            written[quality] = ReadFile(out);
            ASSERT_FALSE(written[quality].empty());
        }
        EXPECT_TRUE(written[""] == written["90"]) << "default " << written[""].size() << " bytes, --quality 90 "
                                                  << written["90"].size();
        EXPECT_FALSE(written["90"] == written["50"]) << "--quality does not reach the encoder";
    }
    if (!heif) GTEST_SKIP() << "no HEIF encoder: HEIF and AVIF not tried";
}

// --help names each lossy format's default, which the man page is made from.
TEST_F(ImageIo, HelpStatesEachLossyFormatsDefaultQuality) {
    const Result r = RunHsvadjust({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::size_t at = r.out.find("--quality");
    ASSERT_NE(at, std::string::npos) << r.out;
    std::string text = r.out.substr(at, r.out.find("--compression", at) - at);
    // Joined as one line, however the option's text is wrapped.
    std::string line;
    for (const char c : text) {
        const bool space = c == ' ' || c == '\n';
        if (!space) line += c;
        else if (!line.empty() && line.back() != ' ') line += ' ';
    }
    for (const char* format : {"JPEG's own", "90", "WebP", "HEIF", "AVIF", "JPEG XL", "JPEG 2000", "TIFF"})
        EXPECT_NE(line.find(format), std::string::npos) << format << " in: " << line;
}

// A camera's JPEG: its own tables (no IJG quality's) and 4:2:2 or 4:4:0 sampling, kept.
TEST_F(ImageIo, JpegKeepsTheInputsOwnTablesAndSampling) {
    // The command's exit status is 0 only if the import works, so a missing interpreter and a
    // missing module both lead to a skip instead of a failure.
    if (std::system("/usr/bin/python3 -c 'import PIL' 2> /dev/null") != 0) GTEST_SKIP() << "Pillow is not installed";
    SaveVips(RandomImage8(64, 48, 3, 31), "src.png");
    // Pillow's subsampling 1 is 4:2:2 (2x1); a table of its own, 2 to 65 by position.
    const std::string script =
        "import sys\nfrom PIL import Image\n"
        "t0 = [2 + i for i in range(64)]\nt1 = [9 + (i * 7) % 50 for i in range(64)]\n"
        "Image.open(sys.argv[1]).save(sys.argv[2], qtables=[t0, t1], subsampling=1)\n";
    WriteFile(Path("make.py"), script);
    // The script takes its input and output as arguments because it runs twice: here to make the
    // fixture, and below to encode the expected result with the same tables and sampling.
    ASSERT_EQ(std::system(("/usr/bin/python3 " + Path("make.py") + " " + Path("src.png") + " " + Path("in.jpg")).c_str()), 0);
    const JpegLayout input = ReadJpegLayout(ReadFile(Path("in.jpg")));
    // 0x21 means two samples across and one down for the first component, and 0x11 one each for
    // the other two, which is 4:2:2. The check makes sure Pillow wrote what was asked for.
    ASSERT_EQ(input.sampling, (std::vector<int>{0x21, 0x11, 0x11}));
    const Result r = RunHsvadjust(Args(Path("in.jpg"), Path("out.jpg"), kShift));
    ASSERT_EQ(r.status, 0) << r.err;
    const JpegLayout written = ReadJpegLayout(ReadFile(Path("out.jpg")));
    EXPECT_EQ(written.tables, input.tables);
    EXPECT_EQ(written.sampling, input.sampling);
    // The same pixels as Pillow's libjpeg makes of the filter's result with those tables.
    FromPixels(Adjusted(ReadPixels(Path("in.jpg")), kShift)).write_to_file(Path("adjusted.png").c_str());
    ASSERT_EQ(std::system(("/usr/bin/python3 " + Path("make.py") + " " + Path("adjusted.png") + " " + Path("ref.jpg")).c_str()), 0);
    // The decoded pixels are compared, not the files, which may differ in their headers although
    // the picture is the same.
    EXPECT_TRUE(SameSamples(ReadPixels(Path("out.jpg")), ReadPixels(Path("ref.jpg"))));
}

TEST_F(ImageIo, QualityEstimateAgreesWithImageMagick) {
    if (std::system("identify -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick's identify is not installed";
    const VImage image = RandomImage8(32, 32, 3, 25);
    for (int quality : {2, 10, 25, 40, 50, 63, 75, 82, 90, 95, 100}) {
        // A grey JPEG has one component and needs just one quantisation table, so the estimate has
        // to work without a chroma table.
        for (const bool grey : {false, true}) {
            SCOPED_TRACE(std::to_string(quality) + (grey ? " grey" : ""));
            const VImage source = grey ? image.colourspace(VIPS_INTERPRETATION_B_W) : image;
            const std::string path = SaveVips(source, "q.jpg", VImage::option()->set("Q", quality));
            const std::string bytes = ReadFile(path);
            const auto settings = hsvadjust::ProbeJpeg(
                hsvadjust::InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            ASSERT_TRUE(settings.has_value());
            FILE* pipe = popen(("identify -format %Q " + path).c_str(), "r");
            ASSERT_NE(pipe, nullptr);
            int magick = -1;
            // EXPECT and not ASSERT, so that a failed read still reaches pclose. `magick` then
            // keeps its -1, and the comparison below fails too.
            EXPECT_EQ(std::fscanf(pipe, "%d", &magick), 1);
            pclose(pipe);
            ASSERT_TRUE(settings->quality.has_value());
            EXPECT_EQ(*settings->quality, magick);
        }
    }
}

TEST_F(ImageIo, TiffKeepsItsCompressionAndAlphaAssociation) {
    struct Case {
        VipsForeignTiffCompression compression;
        // The number the TIFF Compression field holds for this method, as ProbeTiff reports it. It
        // is checked in the fixture first and then in the output.
        int tag;
        bool alpha, premultiplied;
    };
    const Case cases[] = {
        {VIPS_FOREIGN_TIFF_COMPRESSION_NONE, 1, false, false},
        {VIPS_FOREIGN_TIFF_COMPRESSION_LZW, 5, true, false},
        {VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, 8, false, false},
        {VIPS_FOREIGN_TIFF_COMPRESSION_PACKBITS, 32773, true, true},
        {VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD, 50000, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        VImage image = RandomImage8(17, 9, c.alpha ? 4 : 3, 26);
        if (c.premultiplied) {
            // Premultiplied samples never exceed their alpha.
            image = image.premultiply().cast(VIPS_FORMAT_UCHAR);
        }
        const std::string in = SaveVips(image, "in.tif", VImage::option()->set("compression", c.compression)->set("premultiply", c.premultiplied));
        const std::string inBytes = ReadFile(in);
        const auto before = hsvadjust::ProbeTiff(hsvadjust::InputBytes::Memory(
            reinterpret_cast<const std::uint8_t*>(inBytes.data()), inBytes.size()));
        // The left operand comes first so that an empty result stops the test before it is
        // dereferenced. The rest makes sure the writer used the requested compression and alpha
        // kind; otherwise "kept" would be tested against the wrong start.
        ASSERT_TRUE(before && before->compression == c.tag && before->associatedAlpha == c.premultiplied);
        const Result r = RunHsvadjust(Args(in, Path("out.tif"), kShift));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string outBytes = ReadFile(Path("out.tif"));
        const auto after = hsvadjust::ProbeTiff(hsvadjust::InputBytes::Memory(
            reinterpret_cast<const std::uint8_t*>(outBytes.data()), outBytes.size()));
        ASSERT_TRUE(after.has_value());
        EXPECT_EQ(after->compression, c.tag);
        EXPECT_EQ(after->associatedAlpha, c.premultiplied);
        // Samples are compared only where the alpha is not associated. For the premultiplied cases
        // the test covers the compression and the alpha kind alone.
        if (!c.premultiplied) {
            EXPECT_TRUE(SameSamples(ReadPixels(Path("out.tif")), Adjusted(ReadPixels(in), kShift)));
        }
    }
}

TEST_F(ImageIo, LosslessWebpStaysLosslessAndQualityHundredMeansLossless) {
    const VImage image = RandomImage8(21, 14, 4, 27);
    auto lossless = [](const std::string& path) {
        const std::string bytes = ReadFile(path);
        return hsvadjust::IsLosslessWebp(
            hsvadjust::InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    };
    const std::string exact = SaveVips(image, "exact.webp", VImage::option()->set("lossless", true));
    const std::string lossy = SaveVips(image, "lossy.webp", VImage::option()->set("Q", 80));
    // These two checks show that the probe tells the two kinds apart, which the expectations on
    // a.webp, b.webp and c.webp rely on.
    ASSERT_TRUE(lossless(exact));
    ASSERT_FALSE(lossless(lossy));
    ASSERT_EQ(RunHsvadjust(Args(exact, Path("a.webp"), kShift)).status, 0);
    EXPECT_TRUE(lossless(Path("a.webp")));
    // Possible as an exact comparison because neither the input nor the output lost anything; the
    // lossy cases below check only the kind of coding.
    EXPECT_TRUE(SameSamples(ReadPixels(Path("a.webp")), Adjusted(ToPixels(image), kShift)));
    ASSERT_EQ(RunHsvadjust(Args(lossy, Path("b.webp"), kShift)).status, 0);
    EXPECT_FALSE(lossless(Path("b.webp")));
    ASSERT_EQ(RunHsvadjust(Args(lossy, Path("c.webp"), kShift, {"--quality", "100"})).status, 0);
    EXPECT_TRUE(lossless(Path("c.webp")));
}

// --- Frames and pages ---

TEST_F(ImageIo, AnimationsAndPagesKeepEveryFrameAndTheirTiming) {
    // The three frames are stacked into one picture of 20 x 30, which is how libvips holds pages
    // in memory.
    const int w = 20, h = 10, frames = 3;
    // Few colours, so that the GIF's palette holds every one exactly.
    Pixels strip{w, h * frames, 3, {}};
    for (int f = 0; f < frames; ++f)
        for (int i = 0; i < w * h; ++i) {
            // Rows alternate between two shades, and the frame number shifts the pattern. In frame
            // 1, row 0 gets 40 * 2 = 80 and row 1 gets 200. Each frame has two colours, six in
            // all, and a swapped or repeated frame would show.
            const std::uint8_t shade = static_cast<std::uint8_t>((i / w + f) % 2 ? 40 * (f + 1) : 200);
            strip.bytes.insert(strip.bytes.end(), {shade, std::uint8_t(90 + f), std::uint8_t(255 - shade)});
        }
    // In milliseconds and all multiples of 10, because a GIF stores delays in hundredths of a
    // second and would not give back anything finer. All three differ, so their order is tested
    // too.
    const std::vector<int> delays = {100, 250, 400};
    struct Case {
        const char* extension;
        bool timing;
    };
    for (const Case c : {Case{"gif", true}, Case{"webp", true}, Case{"tif", false}}) {
        SCOPED_TRACE(c.extension);
        VImage image = FromPixels(strip);
        // Tells the savers where to cut: 30 rows at a page height of 10 make three pages. Without
        // it the strip would be saved as one tall picture.
        image.set(VIPS_META_PAGE_HEIGHT, h);
        if (c.timing) {
            image.set("delay", delays);
            image.set("loop", 2);
        }
        const std::string in = SaveVips(image, std::string("in.") + c.extension,
                                        std::string(c.extension) == "webp" ? VImage::option()->set("lossless", true) : nullptr);
        const std::string out = Path(std::string("out.") + c.extension);
        const Result r = RunHsvadjust(Args(in, out, kShift));
        ASSERT_EQ(r.status, 0) << r.err;
        // `n` set to -1 loads all pages; the default is the first one only.
        const VImage written = VImage::new_from_file(out.c_str(), VImage::option()->set("n", -1));
        EXPECT_EQ(written.get_int("n-pages"), frames);
        EXPECT_EQ(vips_image_get_page_height(written.get_image()), h);
        if (c.timing) {
            EXPECT_EQ(written.get_array_int("delay"), delays);
            EXPECT_EQ(written.get_int("loop"), 2);
        }
        // The expected frames start from the input as it decodes, so whatever the format itself
        // changed is not blamed on the program.
        const Pixels read = ToPixels(VImage::new_from_file(in.c_str(), VImage::option()->set("n", -1)));
        // Only the first three bands are compared, on both sides, because a reader may add an
        // alpha band to a picture that was saved without one.
        EXPECT_TRUE(SameSamples(ToPixels(written.extract_band(0, VImage::option()->set("n", 3))),
                                Adjusted(ToPixels(FromPixels(read).extract_band(0, VImage::option()->set("n", 3))), kShift)));
    }
}

// --- Streaming ---

// An image taller than many strips, with a mask, comes out byte for byte as when the
// filter is handed the whole image at once.
// The cases that run many pipelines and files at once: ThreadSanitizer runs them too.
class ImageIoThreads : public ImageIo {};

TEST_F(ImageIoThreads, StreamedOutputEqualsAWholeImageRun) {
    const int w = 67, h = 700;
    const VImage image = RandomImage8(w, h, 3, 28);
    const VImage mask = RandomImage8(w, h, 1, 29);
    const std::string maskPath = SaveVips(mask, "mask.png");
    const std::vector<std::string> extensions = {"png", "jpg", "webp", "tif", "ppm", "bmp", "gif"};
    for (const auto& extension : extensions) {
        SCOPED_TRACE(extension);
        const std::string in = SaveVips(image, "in." + extension);
        const std::vector<std::string> extra = {"--mask", maskPath, "--strip"};
        Result r = RunHsvadjust(Args(in, Path("streamed." + extension), kShift, extra));
        ASSERT_EQ(r.status, 0) << r.err;
        // The second run differs from the first only in `--in-memory` and its output name, so a
        // difference between the files comes from how the image was handed to the filter.
        std::vector<std::string> whole = extra;
        whole.push_back("--in-memory");
        r = RunHsvadjust(Args(in, Path("whole." + extension), kShift, whole));
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string a = ReadFile(Path("streamed." + extension)), b = ReadFile(Path("whole." + extension));
        // Two empty files would also be equal, so the comparison below needs this check.
        EXPECT_FALSE(a.empty());
        // The strings are compared inside EXPECT_TRUE so that a failure prints the two sizes and
        // not the binary contents.
        EXPECT_TRUE(a == b) << "the files differ (" << a.size() << " and " << b.size() << " bytes)";
        // The comparison above shows only that both ways agree. PNG is lossless, so here the
        // result is also checked against the kernel, mask included.
        if (extension == "png") {
            const Pixels m = ToPixels(mask);
            EXPECT_TRUE(SameSamples(ReadPixels(Path("streamed.png")), Adjusted(ToPixels(image), kShift, &m)));
        }
    }
}

// A baseline JPEG that hsvadjust decodes on several threads gives libvips' own pixels,
// header and metadata: every sampling, grey, restart markers, optimised tables, and a
// file the parallel reader declines (progressive).
TEST_F(ImageIoThreads, JpegDecodedOnEveryCoreIsLibvipsOwnDecode) {
    struct Case {
        const char* name;
        int bands;
        vips::VOption* options;
    };
    // Large enough for several bands and for the index to be shared.
    const VImage colour = RandomImage8(701, 523, 3, 40).gaussblur(1.2).cast(VIPS_FORMAT_UCHAR);
    const VImage grey = RandomImage8(701, 523, 1, 41);
    for (const Case& c :
         {Case{"444", 3, VImage::option()->set("Q", 92)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_OFF)},
          Case{"420", 3, VImage::option()->set("Q", 90)->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON)},
          Case{"grey", 1, VImage::option()->set("Q", 85)},
          Case{"restarts", 3, VImage::option()->set("Q", 90)->set("restart_interval", 11)},
          Case{"optimised", 3, VImage::option()->set("Q", 75)->set("optimize_coding", true)},
          Case{"progressive", 3, VImage::option()->set("Q", 90)->set("interlace", true)}}) {
        SCOPED_TRACE(c.name);
        VImage image = c.bands == 3 ? colour : grey;
        image = image.copy();
        const std::string xmp = XmpPacket();
        vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
        const std::string in = SaveVips(image, std::string("in-") + c.name + ".jpg", c.options);
        // Neutral settings: the filter copies, so the output is the decoder's picture. On
        // one thread libvips decodes.
        Result r = RunHsvadjust({in, Path("out.png")}, {}, {{"VIPS_CONCURRENCY", "4"}});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunHsvadjust({in, Path("serial.png")}, {}, {{"VIPS_CONCURRENCY", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const VImage written = VImage::new_from_file(Path("out.png").c_str());
        const VImage serial = VImage::new_from_file(Path("serial.png").c_str());
        EXPECT_TRUE(SameSamples(ToPixels(written), ToPixels(serial)));
        if (c.bands == 3) {
            EXPECT_TRUE(SameSamples(ToPixels(written), ToPixels(VImage::new_from_file(in.c_str()))));
        }
        EXPECT_EQ(Blob(written, VIPS_META_XMP_NAME), xmp);
    }
    // Rows read out of order decode the whole picture first: a picture to be turned, and
    // standard input.
    VImage turned = colour.copy();
    turned.set(VIPS_META_ORIENTATION, 6);
    const std::string in = SaveVips(turned, "turned.jpg");
    for (const bool fromStdin : {false, true}) {
        SCOPED_TRACE(fromStdin ? "standard input" : "turned");
        const std::string bytes = fromStdin ? ReadFile(in) : std::string();
        const std::string source = fromStdin ? "-" : in;
        Result r = RunHsvadjust({source, Path("out.ppm")}, bytes, {{"VIPS_CONCURRENCY", "4"}});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunHsvadjust({source, Path("serial.ppm")}, bytes, {{"VIPS_CONCURRENCY", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const Pixels written = ReadPixels(Path("out.ppm"));
        EXPECT_EQ(written.width, 523);
        EXPECT_TRUE(SameSamples(written, ReadPixels(Path("serial.ppm"))));
    }
}

// Many workers asking the parallel reader for strips at once, each strip straight into its
// own region: strips asked for before the ones above them wait their turn, so every row
// lands where it belongs. A tall, narrow picture makes hundreds of strips; the JPEG out
// of the banded writer is the same file, byte for byte, as when one thread does it all.
TEST_F(ImageIoThreads, JpegStripsAskedForOnManyThreadsComeInOrder) {
    const VImage image = RandomImage8(96, 2400, 3, 42).gaussblur(0.8).cast(VIPS_FORMAT_UCHAR);
    for (const char* sampling : {"444", "420"}) {
        SCOPED_TRACE(sampling);
        const bool subsample = std::string(sampling) == "420";
        const std::string in = SaveVips(
            image, std::string("tall-") + sampling + ".jpg",
            VImage::option()->set("Q", 90)->set("subsample_mode",
                                                subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF));
        Result r = RunHsvadjust(Args(in, Path("many.jpg"), kShift), {}, {{"VIPS_CONCURRENCY", "12"}});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunHsvadjust(Args(in, Path("one.jpg"), kShift), {}, {{"VIPS_CONCURRENCY", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string many = ReadFile(Path("many.jpg")), one = ReadFile(Path("one.jpg"));
        EXPECT_FALSE(many.empty());
        EXPECT_TRUE(many == one) << "the files differ (" << many.size() << " and " << one.size() << " bytes)";
        // And the pixels are the adjusted decode of the input, not merely the same twice.
        r = RunHsvadjust(Args(in, Path("many.png"), kShift), {}, {{"VIPS_CONCURRENCY", "12"}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(SameSamples(ReadPixels(Path("many.png")), Adjusted(ToPixels(VImage::new_from_file(in.c_str())), kShift)));
    }
}

// A plain JPEG to JPEG (no mask, nothing turned) is decoded, filtered and coded band by
// band on the writer's threads; the same file through the pipeline (an all-white mask,
// which selects every pixel, or one thread, where libvips decodes) is the same, byte for
// byte: odd sizes, both samplings, restart intervals, a few thread counts.
TEST_F(ImageIoThreads, JpegBandsThroughTheWriterAreThePipelinesBytes) {
    struct Case {
        const char* name;
        int width, height;
        bool subsample;
        int restartInterval;
        std::vector<std::string> options;  // the output's own sampling, for one
    };
    const std::string exif = ExifWithGps(1), xmp = XmpPacket();
    for (const Case& c : {Case{"420 ragged", 723, 517, true, 0, {}}, Case{"444 ragged", 701, 389, false, 0, {}},
                          Case{"420 restarts", 613, 461, true, 7, {}}, Case{"444 restarts", 389, 701, false, 40, {}},
                          Case{"one MCU row", 517, 9, true, 0, {}}, Case{"tall and narrow", 37, 1203, true, 0, {}},
                          Case{"444 into 420", 701, 389, false, 0, {"--quality", "80"}},
                          Case{"420 into 444", 613, 461, true, 5, {"--quality", "95"}}}) {
        SCOPED_TRACE(c.name);
        VImage image = RandomImage8(c.width, c.height, 3, c.width + c.height).gaussblur(1.0).cast(VIPS_FORMAT_UCHAR);
        image = image.copy();
        vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
        vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
        const std::string in = SaveVips(
            image, std::string("in-") + c.name + ".jpg",
            VImage::option()
                ->set("Q", 88)
                ->set("subsample_mode", c.subsample ? VIPS_FOREIGN_SUBSAMPLE_ON : VIPS_FOREIGN_SUBSAMPLE_OFF)
                ->set("restart_interval", c.restartInterval));
        const std::string white =
            SaveVips((VImage::black(c.width, c.height) + 255).cast(VIPS_FORMAT_UCHAR), std::string("white-") + c.name + ".png");
        Result r = RunHsvadjust(Args(in, Path("one.jpg"), kShift, c.options), {}, {{"VIPS_CONCURRENCY", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string one = ReadFile(Path("one.jpg"));
        ASSERT_FALSE(one.empty());
        for (const char* threads : {"2", "5", "15"}) {
            SCOPED_TRACE(threads);
            r = RunHsvadjust(Args(in, Path("through.jpg"), kShift, c.options), {}, {{"VIPS_CONCURRENCY", threads}});
            ASSERT_EQ(r.status, 0) << r.err;
            std::vector<std::string> maskedArgs = c.options;
            maskedArgs.insert(maskedArgs.end(), {"--mask", white});
            r = RunHsvadjust(Args(in, Path("masked.jpg"), kShift, maskedArgs), {}, {{"VIPS_CONCURRENCY", threads}});
            ASSERT_EQ(r.status, 0) << r.err;
            const std::string through = ReadFile(Path("through.jpg")), masked = ReadFile(Path("masked.jpg"));
            EXPECT_TRUE(through == masked) << "the files differ (" << through.size() << " and " << masked.size() << " bytes)";
            EXPECT_TRUE(through == one) << "the files differ (" << through.size() << " and " << one.size() << " bytes)";
        }
    }
}

// A JPEG of several MiB is read into memory in pieces on several threads before it is
// indexed: the picture is libvips' own decode of the file, every piece in its place.
TEST_F(ImageIoThreads, LargeJpegReadInPiecesIsLibvipsOwnDecode) {
    const VImage noise = RandomImage8(1800, 1300, 3, 43);
    const std::string in = SaveVips(noise, "large.jpg", VImage::option()->set("Q", 98));
    ASSERT_GT(ReadFile(in).size(), std::size_t{5} << 20);
    const Result r = RunHsvadjust({in, Path("large.ppm")}, {}, {{"VIPS_CONCURRENCY", "8"}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(SameSamples(ReadPixels(Path("large.ppm")), ToPixels(VImage::new_from_file(in.c_str()))));
}

// A TIFF coded anew by the `vips` command: libvips' deflate and ZSTD coders, uninstrumented,
// would be taken for races in this process by ThreadSanitizer.
std::string RecodedTiff(const std::string& from, const std::string& to, VipsForeignTiffCompression compression,
                        VipsForeignTiffPredictor predictor) {
    const char* coding = compression == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE ? "deflate" : "zstd";
    const std::string command = "vips copy '" + from + "' '" + to + "[compression=" + coding + ",predictor=" +
                                (predictor == VIPS_FOREIGN_TIFF_PREDICTOR_NONE ? "none" : "horizontal") + "]'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return to;
}

// A TIFF written on several threads (its strips coded apart) is the very file libvips'
// saver writes on one: every strip, tag and block, the EXIF added after the pixels among
// them.
struct TiffStripCase {
    const char* name;
    int width, height, bands;
    VipsForeignTiffPredictor predictor;
    bool metadata;         // a profile, XMP, a description, orientation, inch resolution
    const char* exiftool;  // tags added with exiftool, or null
    bool strip;
    VipsForeignTiffCompression compression = VIPS_FOREIGN_TIFF_COMPRESSION_LZW;
};

void ExpectTiffStripsAreLibvipsOwnFile(ImageIo& t, const std::vector<TiffStripCase>& cases) {
    VipsBlob* profile = nullptr;
    ASSERT_EQ(vips_profile_load("srgb", &profile, nullptr), 0);
    std::size_t profileSize = 0;
    const auto* profileData = static_cast<const std::uint8_t*>(vips_blob_get(profile, &profileSize));
    const std::string xmp = XmpPacket();
    for (const TiffStripCase& c : cases) {
        SCOPED_TRACE(c.name);
        VImage image = RandomImage8(c.width, c.height, c.bands, 44).gaussblur(0.7).cast(VIPS_FORMAT_UCHAR).copy();
        if (c.metadata) {
            vips_image_set_blob_copy(image.get_image(), VIPS_META_ICC_NAME, profileData, profileSize);
            vips_image_set_blob_copy(image.get_image(), VIPS_META_XMP_NAME, xmp.data(), xmp.size());
            image.set(VIPS_META_IMAGEDESCRIPTION, "a harbour at dawn");
            image.set(VIPS_META_ORIENTATION, 3);
            image.set(VIPS_META_RESOLUTION_UNIT, "in");
            image.get_image()->Xres = 300 / 25.4;
            image.get_image()->Yres = 150 / 25.4;
        }
        std::string in = t.SaveVips(image, std::string("in-") + c.name + ".tif",
                                    VImage::option()
                                        ->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
                                        ->set("predictor", c.predictor));
        if (c.compression != VIPS_FOREIGN_TIFF_COMPRESSION_LZW)
            in = RecodedTiff(in, t.Path(std::string("recoded-") + c.name + ".tif"), c.compression, c.predictor);
        if (c.exiftool != nullptr) {
            ASSERT_EQ(std::system(("exiftool -q -q -m -overwrite_original " + std::string(c.exiftool) + " '" + in + "'").c_str()), 0);
        }
        std::vector<std::string> extra;
        if (c.strip) extra.push_back("--strip");
        Result r = RunHsvadjust(Args(in, t.Path("many.tif"), kShift, extra), {}, {{"VIPS_CONCURRENCY", "6"}});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunHsvadjust(Args(in, t.Path("one.tif"), kShift, extra), {}, {{"VIPS_CONCURRENCY", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string many = ReadFile(t.Path("many.tif")), one = ReadFile(t.Path("one.tif"));
        EXPECT_FALSE(many.empty());
        EXPECT_TRUE(many == one) << "the files differ (" << many.size() << " and " << one.size() << " bytes)";
        // The pixels are the adjusted input's, stored unturned; --strip turns them upright.
        // (Deflate and ZSTD files are the byte comparison's alone, for the reason above.)
        if (c.compression == VIPS_FOREIGN_TIFF_COMPRESSION_LZW) {
            const Pixels source = ToPixels(c.strip && c.metadata ? image.rot180() : image);
            EXPECT_TRUE(SameSamples(ReadPixels(t.Path("many.tif")), Adjusted(source, kShift)));
        }
    }
    vips_area_unref(VIPS_AREA(profile));
}

// LZW, for several strip counts, alpha, both predictors, blocks and --strip.
TEST_F(ImageIoThreads, TiffStripsCodedOnManyThreadsAreLibvipsOwnFile) {
    ExpectTiffStripsAreLibvipsOwnFile(
        *this,
        {{"one strip", 97, 100, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, false, nullptr, false},
         {"many strips", 301, 1517, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, false, nullptr, false},
         {"alpha without predictor", 203, 700, 4, VIPS_FOREIGN_TIFF_PREDICTOR_NONE, false, nullptr, false},
         {"tall and narrow", 7, 3001, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, false, nullptr, false},
         {"blocks and orientation", 150, 300, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, true, nullptr, false},
         {"EXIF and IPTC", 150, 300, 4, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, true,
          "-EXIF:Artist='Ann Example' -EXIF:DateTimeOriginal='2024:05:06 07:08:09' -IPTC:Keywords=harbour", false},
         {"stripped", 150, 300, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, true, "-EXIF:Artist='Ann Example'", true}});
}

// Deflate and ZSTD: not run under ThreadSanitizer, which takes libvips' own ZSTD saver on
// one thread (the run compared with) for racing in its uninstrumented library.
TEST_F(ImageIo, TiffStripsOfDeflateAndZstdAreLibvipsOwnFile) {
    ExpectTiffStripsAreLibvipsOwnFile(
        *this, {{"deflate", 301, 517, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, false, nullptr, false,
                 VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE},
                {"deflate with alpha, no predictor", 203, 300, 4, VIPS_FOREIGN_TIFF_PREDICTOR_NONE, true, nullptr, false,
                 VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE},
                {"ZSTD", 301, 517, 3, VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL, false, nullptr, false,
                 VIPS_FOREIGN_TIFF_COMPRESSION_ZSTD}});
}

// A TIFF of strips decoded on several threads gives libvips' own decode: each coding,
// alpha, standard input, and a picture turned upright (read out of order, so decoded
// whole first); the file written is the same as when libvips reads on one thread.
TEST_F(ImageIoThreads, TiffStripsDecodedOnManyThreadsAreLibvipsOwnDecode) {
    struct Case {
        const char* name;
        int bands;
        VipsForeignTiffCompression compression;
        int orientation;
        bool fromStdin;
    };
    const Case cases[] = {
        {"LZW", 3, VIPS_FOREIGN_TIFF_COMPRESSION_LZW, 1, false},
        {"PackBits with alpha", 4, VIPS_FOREIGN_TIFF_COMPRESSION_PACKBITS, 1, false},
        {"uncompressed", 3, VIPS_FOREIGN_TIFF_COMPRESSION_NONE, 1, false},
        {"deflate from standard input", 3, VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE, 1, true},
        {"LZW turned upright", 3, VIPS_FOREIGN_TIFF_COMPRESSION_LZW, 6, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VImage image = RandomImage8(211, 1300, c.bands, 45).gaussblur(0.6).cast(VIPS_FORMAT_UCHAR).copy();
        if (c.orientation != 1) image.set(VIPS_META_ORIENTATION, c.orientation);
        const bool recoded = c.compression == VIPS_FOREIGN_TIFF_COMPRESSION_DEFLATE;
        std::string in = SaveVips(image, std::string("in-") + c.name + ".tif",
                                  VImage::option()->set("compression",
                                                        recoded ? VIPS_FOREIGN_TIFF_COMPRESSION_LZW : c.compression));
        if (recoded)
            in = RecodedTiff(in, Path(std::string("recoded-") + c.name + ".tif"), c.compression,
                             VIPS_FOREIGN_TIFF_PREDICTOR_HORIZONTAL);
        const std::string bytes = c.fromStdin ? ReadFile(in) : std::string();
        const std::string source = c.fromStdin ? "-" : in;
        // PPM cannot hold the orientation: the picture is turned, its rows read out of order.
        const std::string out = c.orientation != 1 ? "ppm" : "png";
        Result r = RunHsvadjust(Args(source, Path("many." + out), kShift), bytes, {{"VIPS_CONCURRENCY", "6"}});
        ASSERT_EQ(r.status, 0) << r.err;
        r = RunHsvadjust(Args(source, Path("one." + out), kShift), bytes, {{"VIPS_CONCURRENCY", "1"}});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string many = ReadFile(Path("many." + out)), one = ReadFile(Path("one." + out));
        EXPECT_FALSE(many.empty());
        EXPECT_TRUE(many == one) << "the files differ (" << many.size() << " and " << one.size() << " bytes)";
        // Every coding here is lossless: the picture is the one saved.
        EXPECT_TRUE(SameSamples(ReadPixels(Path("many." + out)),
                                Adjusted(ToPixels(c.orientation == 6 ? image.rot90() : image), kShift)));
    }
}

// A strip that libtiff cannot decode refuses the file in the same line on several threads
// as on one, where libvips' reader alone reads it; the strips before it decode on.
TEST_F(ImageIoThreads, ADamagedTiffStripIsRefusedAsOnOneThread) {
    const std::string in = SaveVips(RandomImage8(301, 700, 3, 46), "in.tif",
                                    VImage::option()->set("compression", VIPS_FOREIGN_TIFF_COMPRESSION_LZW));
    TIFF* tiff = TIFFOpen(in.c_str(), "r");
    ASSERT_NE(tiff, nullptr);
    ASSERT_GT(TIFFNumberOfStrips(tiff), 3u);
    const std::uint64_t offset = TIFFGetStrileOffset(tiff, 2), size = TIFFGetStrileByteCount(tiff, 2);
    TIFFClose(tiff);
    // Codes all ones: codes LZW has not defined yet.
    std::string bytes = ReadFile(in);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.begin() + static_cast<std::ptrdiff_t>(offset + size), '\xff');
    WriteFile(Path("damaged.tif"), bytes);
    std::string lines[2];
    for (const int threads : {6, 1}) {
        SCOPED_TRACE(threads);
        const Result r = RunHsvadjust(Args(Path("damaged.tif"), Path("out.tif"), kShift), {},
                                      {{"VIPS_CONCURRENCY", std::to_string(threads)}});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("damaged or truncated TIFF"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(Path("out.tif")));
        lines[threads == 1] = r.err;
    }
    EXPECT_EQ(lines[0], lines[1]);
}

// --- Refusals ---

TEST_F(ImageIo, MaxPixelsRefusesFromTheHeader) {
    const std::string in = SaveVips(RandomImage8(100, 100, 3, 30), "in.png");
    // 100 x 100 is 10000 pixels, one more than this limit. The second run, with a limit of exactly
    // 10000, has to succeed, so the limit itself is still allowed.
    Result r = RunHsvadjust({in, Path("out.png"), "--max-pixels", "9999"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read image: too large (100x100 pixels, more than --max-pixels 9999)"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Path("out.png")));
    r = RunHsvadjust({in, Path("out.png"), "--max-pixels", "10000"});
    EXPECT_EQ(r.status, 0) << r.err;
}

// Where a GIF's first image descriptor starts, and the size of its local palette.
std::size_t GifFrame(const std::string& b) {
    // The signature takes 6 bytes and the logical screen descriptor 7, so the first block or the
    // global palette starts at 13. Byte 10 holds the flags that say which.
    std::size_t p = 13;
    const auto flags = static_cast<unsigned char>(b[10]);
    // The top bit says that a global palette follows, and the low three bits n give 2^(n+1)
    // entries of 3 bytes each: n = 7 is 256 colours, 768 bytes.
    if (flags & 0x80) p += 3u << ((flags & 7) + 1);
    // Extension blocks until the image separator.
    while (p < b.size() && b[p] == '!') {
        // Skips the '!' and the label. What follows is a chain of sub-blocks, each led by its
        // length, ending with a length of zero; the `++p` after the loop steps over that zero.
        p += 2;
        while (p < b.size() && b[p] != 0) p += 1 + static_cast<unsigned char>(b[p]);
        ++p;
    }
    return p;
}
std::size_t GifLocalPalette(const std::string& b) {
    // The descriptor is the separator and four 16-bit numbers, 9 bytes, followed by the flags.
    // Flags of 0x81 mean four colours, so 12 bytes of palette. Without the top bit the size is 0.
    const auto flags = static_cast<unsigned char>(b[GifFrame(b) + 9]);
    return (flags & 0x80) ? 3u << ((flags & 7) + 1) : 0;
}

// Damage in every reader's format: cut short, a few bits flipped where the decoder must
// notice, and a header that claims a vast canvas. Each is one clear line, exit 1, no
// output, and costs little memory.
TEST_F(ImageIo, DamagedFilesAreRefusedInOneLineWithBoundedMemory) {
    const VImage image = RandomImage8(64, 64, 3, 31);
    const bool heif = CanWriteHeif();
    struct Format {
        std::string extension;
        std::function<void(std::string&)> flip;      // damage the decoder must notice
        std::function<void(std::string&)> oversize;  // a canvas of more than 2^30 pixels
    };
    // Finds a marker and reports a failure when it is missing. EXPECT is used because gtest's
    // ASSERT macros return without a value and cannot be used in a lambda that returns one.
    auto at = [](std::string& b, const std::string& what, std::size_t from = 0) {
        const std::size_t p = b.find(what, from);
        EXPECT_NE(p, std::string::npos) << what;
        return p;
    };
    const std::vector<Format> formats = {
        {"png", [&](std::string& b) { b[at(b, "IDAT") + 20] ^= 0x24; },
         [&](std::string& b) {
             const std::size_t p = at(b, "IHDR");
             // Width and height are the first 8 bytes after the chunk type. 100000 x 100000 is
             // 10^10 pixels, well above 2^30.
             b.replace(p + 4, 8, Be32(100000) + Be32(100000));
             // The CRC covers type and data, so it must be made anew, or the file would be refused
             // as corrupt and not for its size. IHDR has 13 bytes of data, which puts the CRC at p
             // + 17 here, and at 4 + 4 + 13 = 21 in the chunk PngChunk builds.
             b.replace(p + 17, 4, PngChunk("IHDR", b.substr(p + 4, 13)).substr(21, 4));
         }},
        // A Huffman table whose code counts add up to more codes than there are.
        {"jpg", [&](std::string& b) { b[at(b, "\xff\xc4") + 5] = '\xff'; },
         [&](std::string& b) {
             const std::size_t p = at(b, "\xff\xc0");
             // After the marker come 2 bytes of segment length and 1 of sample precision, so
             // height and width start at 5. Both are 16-bit, which is why this case uses 65000 and
             // not 100000.
             b.replace(p + 5, 4, Be16(65000) + Be16(65000));
         }},
        // The start code of the lossy frame.
        {"webp", [&](std::string& b) { b[at(b, "VP8 ") + 11] ^= 0x5a; },
         [&](std::string& b) {
             // The extended header's canvas: 24-bit width - 1 and height - 1.
             const std::size_t p = at(b, "VP8X");
             // The type and size of the chunk take 8 bytes, and flags and reserved bytes 4 more.
             // The fields are little-endian, so ff ff 3f is 0x3fffff, and each side comes to
             // 4194304 pixels.
             b.replace(p + 12, 6, std::string("\xff\xff\x3f\xff\xff\x3f", 6));
         }},
        {"tif", [&](std::string& b) { b[5] ^= 0x40; },
         [&](std::string& b) {
             // The ImageWidth and ImageLength entries, both LONG or SHORT, of the first IFD.
             const std::size_t ifd = static_cast<unsigned char>(b[4]) | static_cast<unsigned char>(b[5]) << 8 |
                                     static_cast<unsigned char>(b[6]) << 16 | static_cast<std::size_t>(static_cast<unsigned char>(b[7])) << 24;
             // The directory starts with a 2-byte count, followed by entries of 12 bytes each:
             // tag, type, count and value. All of it is read low byte first, so this works only on
             // a little-endian TIFF.
             const int count = static_cast<unsigned char>(b[ifd]) | static_cast<unsigned char>(b[ifd + 1]) << 8;
             for (int i = 0; i < count; ++i) {
                 const std::size_t e = ifd + 2 + 12 * i;
                 const int tag = static_cast<unsigned char>(b[e]) | static_cast<unsigned char>(b[e + 1]) << 8;
                 // Keeps the tag and rewrites the other 10 bytes: type LONG, count 1 and the value
                 // a0 86 01 00, which is 100000 read low byte first. Writing the type as well
                 // makes it irrelevant whether the entry was SHORT before.
                 if (tag == 256 || tag == 257) b.replace(e + 2, 10, std::string("\x04\x00\x01\x00\x00\x00\xa0\x86\x01\x00", 10));
             }
         }},
        // The first frame's LZW code size, past any local palette; the frame's size.
        {"gif", [&](std::string& b) { b[GifFrame(b) + 10 + GifLocalPalette(b)] = 0x0f; },
         [&](std::string& b) {
             // Bytes 6 to 9 are the size of the screen. The frame's own size comes after its
             // separator and two 16-bit offsets, hence + 5 on the next line. Both become 65535 x
             // 65535.
             b.replace(6, 4, std::string("\xff\xff\xff\xff", 4));
             b.replace(GifFrame(b) + 5, 4, std::string("\xff\xff\xff\xff", 4));
         }},
        // Where the pixels start, moved past the end of the file.
        {"bmp", [&](std::string& b) { b[13] ^= 0x40; },
         [&](std::string& b) { b.replace(18, 8, std::string("\xa0\x86\x01\x00\xa0\x86\x01\x00", 8)); }},
        {"ppm", [&](std::string& b) { b[at(b, "\n64 ") + 1] = 'Z'; },
         [&](std::string& b) { b.replace(0, at(b, "255\n"), "P6\n100000 100000\n"); }},
        {"heic", [&](std::string& b) { b.replace(at(b, "meta"), 4, "mEtA"); },
         [&](std::string& b) {
             const std::size_t p = at(b, "ispe");
             // The property's type is followed by 4 bytes of version and flags, then by width and
             // height as big-endian 32-bit numbers.
             b.replace(p + 8, 8, Be32(100000) + Be32(100000));
         }},
    };
    // Declared outside the loop because the test of the huge chunk after it uses the bound of the
    // last format that was run.
    long bound = 0;
    for (const auto& format : formats) {
        if (format.extension == "heic" && !heif) continue;
        const std::string good = ReadFile(SaveVips(image, "good." + format.extension));
        // What a small valid file of the format takes, and some room: a damaged one may
        // cost a little more, never what its header claims.
        const Result valid = RunHsvadjust({Path("good." + format.extension), Path("valid-out.png")});
        ASSERT_EQ(valid.status, 0) << valid.err;
        // The peak is in kilobytes, so the added room is 64 MiB. Measuring a valid file of the
        // same format first takes in what the libraries cost by themselves.
        bound = valid.peakKilobytes + 64 * 1024;
        struct Damage {
            const char* name;
            std::string bytes;
        };
        // The two calls below the list reach into it by position: entry 1 gets the flipped bits
        // and entry 2 the vast header. A new kind of damage belongs at the end.
        std::vector<Damage> damages = {{"truncated", good.substr(0, good.size() * 3 / 5)},
                                       {"bit-flipped", good},
                                       {"oversized header", good}};
        format.flip(damages[1].bytes);
        format.oversize(damages[2].bytes);
        for (const auto& damage : damages) {
            SCOPED_TRACE(format.extension + " " + damage.name);
            const std::string in = Path("damaged." + format.extension);
            WriteFile(in, damage.bytes);
            const std::string out = Path("out.png");
            // Clears the output of the round before, so that the check for a missing file speaks
            // about this run.
            fs::remove(out);
            const Result r = RunHsvadjust({in, out, "--hue", "90"});
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(LineCount(r.err), 1) << r.err;
            // rfind with position 0 can match only at the start, so this tests that the line
            // begins with the program's name, the input and the reason.
            EXPECT_EQ(r.err.rfind("hsvadjust: " + in + ": cannot read image: ", 0), 0u) << r.err;
            EXPECT_TRUE(r.err.find("damaged or truncated") != std::string::npos ||
                        r.err.find("too large") != std::string::npos)
                << r.err;
            EXPECT_FALSE(fs::exists(out));
            EXPECT_LT(r.peakKilobytes, bound);
        }
    }
    // A chunk that claims a gigabyte: the decoder would allocate it before reading.
    std::string huge = MakePng(1, 1, 8, 0, std::string(1, '\0'));
    // The signature (8 bytes) and the whole IHDR chunk (25) end at 33, so the new chunk comes
    // right after the header. It claims 0x3fffffff = 1073741823 bytes, the number expected in the
    // message, and brings only three.
    huge.insert(33, Be32(0x3fffffff) + "tEXt" + "key");
    WriteFile(Path("huge.png"), huge);
    const Result r = RunHsvadjust({Path("huge.png"), Path("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("chunk tEXt claims 1073741823 bytes"), std::string::npos) << r.err;
    EXPECT_LT(r.peakKilobytes, bound);
}

// Small files whose headers announce far more pixels than their bytes can hold, each
// within --max-pixels: refused from the header, before a decoder allocates the canvas or
// makes up the rows that are not there.
TEST_F(ImageIo, SmallFilesClaimingVastImagesAreRefusedBeforeDecoding) {
    auto le16 = [](unsigned v) { return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; };
    // A 9766 x 9766 frame (in a 1 x 1 screen, which libnsgif grows to the frame) of
    // 16 bytes of LZW data.
    const std::string gif = "GIF89a" + le16(1) + le16(1) + std::string(3, '\0') + "," + le16(0) + le16(0) +
                            le16(9766) + le16(9766) + std::string(1, '\0') + "\x02\x10" +
                            std::string(16, '\x44') + std::string(1, '\0') + ";";
    // IHDR of 999999 x 1000 16-bit RGBA, with the pixel data of one.
    std::string png = MakePng(1, 1, 16, 6, std::string(8, '\0'));
    png.replace(16, 8, Be32(999999) + Be32(1000));
    png.replace(29, 4, PngChunk("IHDR", png.substr(16, 13)).substr(21, 4));
    std::string pgm = "P2\n128 65536\n255\n";
    for (int i = 0; i < 28 * 1024; ++i) pgm += "0 ";
    // A gzip of 256 MiB of zeros (about 250 KB), which cfitsio would unpack to ask
    // whether it is FITS; and an SVG compressed the same way, which is read.
    auto gzip = [](const std::string& text, int copies) {
        z_stream z{};
        EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY), Z_OK);
        std::string out, piece(1 << 16, '\0');
        for (int i = 0; i <= copies; ++i) {
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
            z.avail_in = i < copies ? static_cast<uInt>(text.size()) : 0;
            do {
                z.next_out = reinterpret_cast<Bytef*>(piece.data());
                z.avail_out = static_cast<uInt>(piece.size());
                deflate(&z, i < copies ? Z_NO_FLUSH : Z_FINISH);
                out.append(piece.data(), piece.size() - z.avail_out);
            } while (z.avail_out == 0);
        }
        deflateEnd(&z);
        return out;
    };
    const std::string zeros = gzip(std::string(1 << 20, '\0'), 256);
    // A TIFF of 20000 x 20000 grey pixels in one deflate strip of 50 MB of zeros
    // (about 49 KB): libtiff fills a strip of 400 MB.
    std::string strip(50000000, '\0');
    uLongf deflated = compressBound(static_cast<uLong>(strip.size()));
    std::string tiffData(deflated, '\0');
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(tiffData.data()), &deflated,
                        reinterpret_cast<const Bytef*>(strip.data()), static_cast<uLong>(strip.size()), 9),
              Z_OK);
    tiffData.resize(deflated);
    auto le32 = [&](std::uint32_t v) { return le16(v & 0xffff) + le16(v >> 16); };
    auto entry = [&](unsigned tag, std::uint32_t v) { return le16(tag) + le16(4) + le32(1) + le32(v); };
    const std::string tiff = "II" + le16(42) + le32(8 + static_cast<std::uint32_t>(deflated)) + tiffData + le16(9) +
                             entry(256, 20000) + entry(257, 20000) + entry(258, 8) + entry(259, 8) +
                             entry(262, 1) + entry(273, 8) + entry(277, 1) + entry(278, 20000) +
                             entry(279, static_cast<std::uint32_t>(deflated)) + le32(0);
    const struct {
        const char* name;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"cut.pgm", pgm, "damaged or truncated PNM (its 128x65536 pixels need at least 16777232 bytes"},
        {"frame.gif", gif, "damaged or truncated GIF (its frame 1 of 9766x9766 pixels has 16 bytes of LZW data"},
        {"wide.png", png, "damaged or truncated PNG (its 999999x1000 pixels need at least 7751930 bytes"},
        {"strip.tif", tiff, "damaged or truncated TIFF (its 20000x20000 pixels need 400000000 bytes"},
        {"zeros.gz", zeros, "not an image file (gzip-compressed)"},
    };
    // The reference is run with the fixtures made: a child's peak includes what the test
    // process held when it forked, so both sides must fork from the same process.
    const std::string good = SaveVips(RandomImage8(64, 64, 3, 32), "good.png");
    const Result valid = RunHsvadjust({good, Path("valid-out.png")});
    ASSERT_EQ(valid.status, 0) << valid.err;
    const long bound = valid.peakKilobytes + 64 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = Path(c.name);
        WriteFile(in, c.bytes);
        const std::string out = Path("out.png");
        const Result r = RunHsvadjust({in, out, "--hue", "90"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(LineCount(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("hsvadjust: " + in + ": cannot read image: " + c.reason, 0), 0u) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_LT(r.peakKilobytes, bound);
    }
    WriteFile(Path("red.svgz"), gzip("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"8\" height=\"6\">"
                                      "<rect width=\"8\" height=\"6\" fill=\"red\"/></svg>",
                                      1));
    const Result svg = RunHsvadjust({Path("red.svgz"), Path("red.png")});
    EXPECT_EQ(svg.status, 0) << svg.err;
    EXPECT_EQ(ReadPixels(Path("red.png")).width, 8);
}

TEST_F(ImageIoThreads, ABatchWritesEveryGoodFileAndOneLinePerBadOne) {
    std::vector<std::string> inputs;
    std::vector<Pixels> expected;
    for (int i = 0; i < 6; ++i) {
        // Width and seed change with i, so an output written under the wrong name would not match
        // its expected pixels.
        const VImage image = RandomImage8(30 + i, 20, 3, 40 + i);
        inputs.push_back(SaveVips(image, "in" + std::to_string(i) + ".png"));
        expected.push_back(Adjusted(ToPixels(image), kShift));
    }
    WriteFile(Path("text.png"), "just some text\n");
    WriteFile(Path("cut.png"), ReadFile(inputs[0]).substr(0, 300));
    std::vector<std::string> args = inputs;
    // After both insertions the order is in0, in1, text, in2, cut, in3, in4, in5. Good files come
    // after each bad one, so a batch that stopped at the first failure would be noticed.
    args.insert(args.begin() + 2, Path("text.png"));
    args.insert(args.begin() + 4, Path("cut.png"));
    const std::vector<std::string> options = {"--out-dir", Path("out"), "--hue", std::to_string(kShift.hue),
                                              "--saturation", std::to_string(kShift.saturation), "--value",
                                              std::to_string(kShift.value)};
    args.insert(args.end(), options.begin(), options.end());
    const Result r = RunHsvadjust(args);
    // One bad input is enough for exit status 1, although the six good files are written. The two
    // lines on stderr are looked up by name, so their order does not matter.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(LineCount(r.err), 2) << r.err;
    EXPECT_NE(r.err.find(Path("text.png") + ": cannot read image: not an image file"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(Path("cut.png") + ": cannot read image: damaged or truncated PNG"), std::string::npos) << r.err;
    for (int i = 0; i < 6; ++i)
        EXPECT_TRUE(SameSamples(ReadPixels(Path("out/in" + std::to_string(i) + ".png")), expected[i])) << i;
    EXPECT_FALSE(fs::exists(Path("out/text.png")));
    EXPECT_FALSE(fs::exists(Path("out/cut.png")));
}

}  // namespace
