// Inputs libvips 8.14 alone reads or writes wrongly, through the built hsvadjust: what
// each output holds, byte for byte where the pixels are known exactly. Every fixture is
// made here, with libvips, libtiff or by hand.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "image_fixtures.h"
#include "run_hsvadjust.h"

namespace {

using namespace hsvadjust_testing;
using vips::VImage;

class Fidelity : public HsvadjustTest {
public:
    void SetUp() override {
        HsvadjustTest::SetUp();
        StartVips();
    }
    using HsvadjustTest::Path;
};

// The four-letter names of a WebP file's chunks, and its extended header's flags.
struct WebpLayout {
    std::vector<std::string> chunks;
    int flags = -1;
};

WebpLayout ReadWebpLayout(const std::string& bytes) {
    WebpLayout layout;
    for (std::size_t at = 12; at + 8 <= bytes.size();) {
        const std::string type = bytes.substr(at, 4);
        std::uint32_t length = 0;
        for (int i = 3; i >= 0; --i) length = length << 8 | static_cast<std::uint8_t>(bytes[at + 4 + i]);
        if (type == "VP8X" && at + 9 <= bytes.size()) layout.flags = static_cast<std::uint8_t>(bytes[at + 8]);
        layout.chunks.push_back(type);
        at += 8 + length + (length & 1);
    }
    return layout;
}

bool HasChunk(const WebpLayout& layout, const std::string& type) {
    return std::find(layout.chunks.begin(), layout.chunks.end(), type) != layout.chunks.end();
}

// Grey 8-bit pixels as the RGB that hsvadjust writes for them, unchanged settings.
Pixels GreyAsRgb(int width, int height, const std::vector<std::uint8_t>& grey) {
    Pixels p{width, height, 3, {}};
    for (const std::uint8_t v : grey) p.bytes.insert(p.bytes.end(), {v, v, v});
    return p;
}

// A picture's pixels as written, reduced to RGB: a grey output is widened.
Pixels AsRgb(const Pixels& written) {
    if (written.bands >= 3) return written;
    std::vector<std::uint8_t> grey;
    for (std::size_t i = 0; i < written.bytes.size(); i += written.bands) grey.push_back(written.bytes[i]);
    return GreyAsRgb(written.width, written.height, grey);
}

// Seeded grey ramp values: every pixel differs from its neighbours.
std::vector<std::uint8_t> Ramp(int count, int seed) {
    std::vector<std::uint8_t> v;
    for (int i = 0; i < count; ++i) v.push_back(static_cast<std::uint8_t>((i * 37 + seed * 11) % 251));
    return v;
}

// A YCbCr TIFF with 2x2 chroma subsampling, uncompressed, neutral chroma: its RGB is its
// luma, exactly.
std::vector<std::uint8_t> WriteSubsampledYcbcrTiff(const std::string& path, int width, int height) {
    const std::vector<std::uint8_t> luma = Ramp(width * height, 3);
    TIFF* tiff = TIFFOpen(path.c_str(), "w");
    EXPECT_NE(tiff, nullptr);
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 3);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
    TIFFSetField(tiff, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    // Data units of 2x2 luma, then Cb and Cr.
    std::vector<std::uint8_t> units;
    for (int y = 0; y < height; y += 2)
        for (int x = 0; x < width; x += 2) {
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) units.push_back(luma[(y + dy) * width + x + dx]);
            units.insert(units.end(), {128, 128});
        }
    TIFFWriteRawStrip(tiff, 0, units.data(), static_cast<tmsize_t>(units.size()));
    TIFFClose(tiff);
    return luma;
}

// One page of a multi-page TIFF fixture: its size, its coding and what else it carries.
// A seeded picture of its own for each page: neighbours differ, rows and columns too.
Pixels PagePixels(int width, int height, int seed) {
    Pixels p{width, height, 3, {}};
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            p.bytes.insert(p.bytes.end(), {static_cast<std::uint8_t>(60 * seed + 3 * x), static_cast<std::uint8_t>(200 - 5 * y),
                                           static_cast<std::uint8_t>(40 + 50 * seed + x + y)});
    return p;
}

// A full page and two reduced-resolution ones (NewSubfileType 1), each coded its own way.
std::vector<TiffPage> ScanWithOverviews() {
    return {{64, 48, COMPRESSION_NONE, PREDICTOR_NONE, 0, 300.0f, "full", "A. Scanner", PagePixels(64, 48, 0)},
            {32, 24, COMPRESSION_LZW, PREDICTOR_HORIZONTAL, FILETYPE_REDUCEDIMAGE, 150.0f, "half", "", PagePixels(32, 24, 1)},
            {16, 12, COMPRESSION_ADOBE_DEFLATE, PREDICTOR_NONE, FILETYPE_REDUCEDIMAGE, 75.0f, "quarter", "",
             PagePixels(16, 12, 2)}};
}

// What libtiff reads of each page of a TIFF: the fixture's fields and RGB pixels.
std::vector<TiffPage> ReadTiffPagesBack(const std::string& path) {
    std::vector<TiffPage> pages;
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(tiff, nullptr) << path;
    if (tiff == nullptr) return pages;
    do {
        std::uint32_t width = 0, height = 0, subfileType = 0;
        std::uint16_t compression = 0, predictor = PREDICTOR_NONE;
        float resolution = 0;
        const char* name = nullptr;
        const char* artist = nullptr;
        TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
        TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
        TIFFGetField(tiff, TIFFTAG_COMPRESSION, &compression);
        TIFFGetField(tiff, TIFFTAG_PREDICTOR, &predictor);
        TIFFGetField(tiff, TIFFTAG_SUBFILETYPE, &subfileType);
        TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &resolution);
        TIFFGetField(tiff, TIFFTAG_PAGENAME, &name);
        TIFFGetField(tiff, TIFFTAG_ARTIST, &artist);
        pages.push_back({static_cast<int>(width), static_cast<int>(height), compression, predictor, subfileType,
                         resolution, name != nullptr ? name : "", artist != nullptr ? artist : "", TiffDirectoryRgb(tiff)});
    } while (TIFFReadDirectory(tiff) == 1);
    TIFFClose(tiff);
    return pages;
}

// A picture for HEIF fixtures: neighbours differ by 9 or more in red or green, so that a
// crop one pixel off, or a turn or mirror the wrong way, is far outside the codec's loss.
Pixels HeifPicture() {
    Pixels p{24, 16, 3, {}};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 24; ++x)
            p.bytes.insert(p.bytes.end(),
                           {static_cast<std::uint8_t>(20 + 9 * x), static_cast<std::uint8_t>(220 - 11 * y),
                            static_cast<std::uint8_t>(60 + 4 * x + 5 * y)});
    return p;
}

// Cropped to 14x10 off centre both ways, turned a quarter anticlockwise, left and right
// exchanged: shown 10x14. A wrong turn, mirror axis, order or crop sign each shows
// another picture.
constexpr HeifTransforms kShownTurned{2, 2, 14, 10, 1, 1};
constexpr Adjustment kHeifShift{240, 560, 480};

std::vector<std::string> HeifShiftArgs(const std::string& in, const std::string& out) {
    return {in, out, "--hue", "240", "--saturation", "560", "--value", "480"};
}

// `name` written with the crop, turn and mirror (listed `beforeSize` or after the item's
// size) and, when `orientation` is set, an EXIF orientation as phones write beside the
// turn; "" when there is no encoder for its kind.
std::string WriteTurnedHeif(Fidelity& t, const std::string& name, bool beforeSize, int orientation = 0) {
    const bool avif = name.ends_with(".avif");
    if (!avif && !CanWriteHeif()) return "";
    VImage image = FromPixels(HeifPicture()).copy();
    if (orientation != 0) image.set(VIPS_META_ORIENTATION, orientation);
    HeifTransforms transforms = kShownTurned;
    transforms.beforeSize = beforeSize;
    WriteFile(t.Path(name), HeifWithTransforms(image, avif ? "av1" : "hevc", transforms));
    return t.Path(name);
}

// The picture as libheif shows it, adjusted. The coder's loss at its best quality and
// full chroma is a step or two in a sample, which the adjustment may widen by as much
// again: 4 steps, where a pixel off in the crop differs by 9 or more. ImageMagick's own
// reading is no reference: it converts the colours through 4:2:0 itself, 9 steps off.
void ExpectShownAndAdjusted(const Pixels& got) {
    const Pixels want = Adjusted(TransformedAsHeif(HeifPicture(), kShownTurned), kHeifShift);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    ASSERT_EQ(got.bands, want.bands);
    int worst = 0;
    std::size_t at = 0;
    for (std::size_t i = 0; i < got.bytes.size(); ++i)
        if (const int d = std::abs(got.bytes[i] - want.bytes[i]); d > worst) {
            worst = d;
            at = i / 3;
        }
    EXPECT_LE(worst, 4) << "at x " << at % want.width << ", y " << at / want.width;
}

struct FidelityCase {
    const char* name;
    // Writes the fixture and returns the arguments (input and output names first).
    std::function<std::vector<std::string>(Fidelity&)> run;
    int status;
    std::function<void(Fidelity&, const Result&)> check;
    const char* standardInput = nullptr;  // a file of the row's directory, fed on standard input
};

void PrintTo(const FidelityCase& c, std::ostream* os) { *os << c.name; }

const std::vector<FidelityCase>& Cases() {
    static const std::vector<FidelityCase> cases = {
        {"webp_output_of_an_input_without_exif_has_no_exif_chunk",
         [](Fidelity& t) {
             RandomImage8(24, 16, 3, 7).write_to_file(t.Path("in.png").c_str());
             return std::vector<std::string>{t.Path("in.png"), t.Path("out.webp"), "--hue", "200"};
         },
         0,
         [](Fidelity& t, const Result&) {
             const WebpLayout layout = ReadWebpLayout(ReadFile(t.Path("out.webp")));
             EXPECT_FALSE(HasChunk(layout, "EXIF"));
             EXPECT_TRUE(HasChunk(layout, "VP8 ") || HasChunk(layout, "VP8L"));
             // No flag may announce an EXIF chunk that is not there.
             if (layout.flags >= 0) {
                 EXPECT_EQ(layout.flags & 0x08, 0);
             }
             EXPECT_EQ(ReadPixels(t.Path("out.webp")).width, 24);
         }},
        {"webp_output_of_an_input_with_exif_keeps_it",
         [](Fidelity& t) {
             VImage image = RandomImage8(24, 16, 3, 8).copy();
             const std::string exif = ExifWithGps(1);
             vips_image_set_blob_copy(image.get_image(), VIPS_META_EXIF_NAME, exif.data(), exif.size());
             image.write_to_file(t.Path("in.png").c_str());
             return std::vector<std::string>{t.Path("in.png"), t.Path("out.webp")};
         },
         0,
         [](Fidelity& t, const Result&) {
             const WebpLayout layout = ReadWebpLayout(ReadFile(t.Path("out.webp")));
             EXPECT_TRUE(HasChunk(layout, "EXIF"));
             EXPECT_EQ(layout.flags & 0x08, 0x08);
         }},
        {"plain_pbm_with_digits_run_together_reads_every_pixel",
         [](Fidelity& t) {
             // 37 wide, so rows end inside a byte of the binary form; a comment among pixels.
             std::string text = "P1\n# run together\n37 5\n";
             for (int i = 0; i < 37 * 5; ++i) {
                 text += ((i * 7) % 3 == 0) ? '1' : '0';
                 if (i == 40) text += "\n# between pixels\n";
             }
             WriteFile(t.Path("in.pbm"), text + "\n");
             return std::vector<std::string>{t.Path("in.pbm"), t.Path("out.png")};
         },
         0,
         [](Fidelity& t, const Result&) {
             std::vector<std::uint8_t> grey;
             for (int i = 0; i < 37 * 5; ++i) grey.push_back(((i * 7) % 3 == 0) ? 0 : 255);
             const Pixels got = AsRgb(ReadPixels(t.Path("out.png")));
             const Pixels want = GreyAsRgb(37, 5, grey);
             EXPECT_EQ(got.width, want.width);
             EXPECT_EQ(got.height, want.height);
             EXPECT_EQ(got.bytes, want.bytes);
         }},
        {"plain_pbm_cut_short_is_refused_in_one_line",
         [](Fidelity& t) {
             WriteFile(t.Path("in.pbm"), "P1\n4 2\n0101\n");
             return std::vector<std::string>{t.Path("in.pbm"), t.Path("out.png")};
         },
         1,
         [](Fidelity& t, const Result& r) {
             EXPECT_NE(r.err.find("damaged or truncated PNM"), std::string::npos) << r.err;
             EXPECT_FALSE(std::filesystem::exists(t.Path("out.png")));
         }},
        {"tiff_with_subsampled_ycbcr_is_read",
         [](Fidelity& t) {
             WriteSubsampledYcbcrTiff(t.Path("in.tif"), 16, 8);
             return std::vector<std::string>{t.Path("in.tif"), t.Path("out.png")};
         },
         0,
         [](Fidelity& t, const Result&) {
             const std::vector<std::uint8_t> luma = Ramp(16 * 8, 3);
             EXPECT_EQ(AsRgb(ReadPixels(t.Path("out.png"))).bytes, GreyAsRgb(16, 8, luma).bytes);
         }},
        // libvips reads the crop, turn and mirror through libheif when they follow the
        // item's size; listed before it, libheif sizes the picture as stored and libvips
        // refuses the decoded one ("bad image dimensions on decode"). Either way the output
        // is the picture as libheif shows it, turned once.
        {"avif_with_crop_turn_and_mirror_is_read_as_shown",
         [](Fidelity& t) { return HeifShiftArgs(WriteTurnedHeif(t, "in.avif", false), t.Path("out.png")); },
         0,
         [](Fidelity& t, const Result&) { ExpectShownAndAdjusted(ReadPixels(t.Path("out.png"))); }},
        {"avif_with_crop_turn_and_mirror_before_its_size_is_read_as_shown",
         [](Fidelity& t) { return HeifShiftArgs(WriteTurnedHeif(t, "in.avif", true), t.Path("out.png")); },
         0,
         [](Fidelity& t, const Result&) {
             const Pixels got = ReadPixels(t.Path("out.png"));
             ExpectShownAndAdjusted(got);
             // The same coded picture as libvips reads it: the same decoder's colours.
             const Result direct =
                 RunHsvadjust(HeifShiftArgs(WriteTurnedHeif(t, "after.avif", false), t.Path("after.png")));
             ASSERT_EQ(direct.status, 0) << direct.err;
             EXPECT_EQ(got.bytes, ReadPixels(t.Path("after.png")).bytes);
         }},
        {"heic_with_crop_turn_and_mirror_before_its_size_is_read_as_shown",
         [](Fidelity& t) { return HeifShiftArgs(WriteTurnedHeif(t, "in.heic", true), t.Path("out.png")); },
         0,
         [](Fidelity& t, const Result&) { ExpectShownAndAdjusted(ReadPixels(t.Path("out.png"))); }},
        // The whole picture to the filter at once pulls the pixels in another place.
        {"avif_with_transforms_before_its_size_is_read_as_shown_in_memory",
         [](Fidelity& t) {
             std::vector<std::string> args = HeifShiftArgs(WriteTurnedHeif(t, "in.avif", true), t.Path("out.png"));
             args.push_back("--in-memory");
             return args;
         },
         0,
         [](Fidelity& t, const Result&) { ExpectShownAndAdjusted(ReadPixels(t.Path("out.png"))); }},
        // Standard input is read once, so the second try takes the first one's bytes; and it
        // is read with random access in case it must be turned, under which libvips' HEIF
        // reader's refusal would leave the picture black.
        {"avif_with_transforms_before_its_size_from_standard_input_is_read_as_shown",
         [](Fidelity& t) {
             WriteTurnedHeif(t, "in.avif", true);
             return HeifShiftArgs("-", t.Path("out.png"));
         },
         0,
         [](Fidelity& t, const Result&) { ExpectShownAndAdjusted(ReadPixels(t.Path("out.png"))); }, "in.avif"},
        // Phones write an EXIF orientation beside the turn; the picture is upright as
        // shown, so a JPEG carrying the EXIF must say so rather than be turned again.
        {"avif_with_turn_and_exif_orientation_into_jpeg_is_turned_once",
         [](Fidelity& t) { return HeifShiftArgs(WriteTurnedHeif(t, "in.avif", true, 6), t.Path("out.jpg")); },
         0,
         [](Fidelity& t, const Result&) {
             const VImage out = VImage::new_from_file(t.Path("out.jpg").c_str());
             EXPECT_EQ(out.width(), 10);
             EXPECT_EQ(out.height(), 14);
             EXPECT_NE(Blob(out, VIPS_META_EXIF_NAME), "");
             const std::string orientation = Field(out, VIPS_META_ORIENTATION);
             EXPECT_TRUE(orientation == "" || orientation == "1") << orientation;
         }},
        {"damaged_jpeg_xl_is_refused_in_one_line",
         [](Fidelity& t) {
             const std::string path = t.Path("good.jxl");
             RandomImage8(64, 48, 3, 9).write_to_file(path.c_str());
             std::string bytes = ReadFile(path);
             // The frame's entropy-coded data overwritten past the headers.
             for (std::size_t i = bytes.size() / 3; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xff - i);
             WriteFile(t.Path("in.jxl"), bytes);
             return std::vector<std::string>{t.Path("in.jxl"), t.Path("out.png")};
         },
         1,
         [](Fidelity& t, const Result& r) {
             EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
             EXPECT_NE(r.err.find("cannot read image"), std::string::npos) << r.err;
             EXPECT_FALSE(std::filesystem::exists(t.Path("out.png")));
         }},
    };
    return cases;
}

class FidelityTable : public Fidelity, public ::testing::WithParamInterface<FidelityCase> {};

TEST_P(FidelityTable, OutputIsWhatOtherReadersAndWritersMake) {
    const FidelityCase& c = GetParam();
    const std::vector<std::string> args = c.run(*this);
    if (args.empty() || args[0].empty()) GTEST_SKIP() << "no encoder here for this row's fixture";
    const Result r = RunHsvadjust(args, c.standardInput != nullptr ? ReadFile(Path(c.standardInput)) : "");
    ASSERT_EQ(r.status, c.status) << r.err;
    c.check(*this, r);
}

INSTANTIATE_TEST_SUITE_P(Rows, FidelityTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FidelityCase>& info) { return info.param.name; });

// --- A TIFF whose pages differ in size ---

constexpr Adjustment kPagesShift{30, 620, 470};

std::vector<std::string> PagesArgs(const std::string& in, const std::string& out) {
    return {in, out, "--hue", "30", "--saturation", "620", "--value", "470"};
}

// Each written page the input's page adjusted, with its size, coding, subfile type and
// resolution; `everyTag`: its predictor and texts too.
void ExpectEachPageAdjusted(const std::vector<TiffPage>& written, const std::vector<TiffPage>& pages, bool everyTag) {
    ASSERT_EQ(written.size(), pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        SCOPED_TRACE("page " + std::to_string(i));
        const TiffPage& want = pages[i];
        const TiffPage& got = written[i];
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(got.compression, want.compression);
        EXPECT_EQ(got.subfileType, want.subfileType);
        EXPECT_EQ(got.resolution, want.resolution);
        if (everyTag) {
            EXPECT_EQ(got.predictor, want.predictor);
            EXPECT_EQ(got.pageName, want.pageName);
            EXPECT_EQ(got.artist, want.artist);
        }
        EXPECT_EQ(got.pixels.bytes, Adjusted(want.pixels, kPagesShift).bytes);
    }
}

// Every page adjusted into its own directory: its size, coding, subfile type, resolution
// and texts as the input's page had them; the same file streamed, whole and through pipes.
TEST_F(Fidelity, TiffPagesOfDifferentSizesAreEachAdjustedAndKeepTheirCoding) {
    const std::vector<TiffPage> pages = ScanWithOverviews();
    WriteTiffPagesFixture(Path("scan.tif"), pages);
    const Result r = RunHsvadjust(PagesArgs(Path("scan.tif"), Path("out.tif")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectEachPageAdjusted(ReadTiffPagesBack(Path("out.tif")), pages, true);
    const std::string streamed = ReadFile(Path("out.tif"));
    std::vector<std::string> whole = PagesArgs(Path("scan.tif"), Path("whole.tif"));
    whole.push_back("--in-memory");
    ASSERT_EQ(RunHsvadjust(whole).status, 0);
    EXPECT_TRUE(ReadFile(Path("whole.tif")) == streamed);
    std::vector<std::string> piped = PagesArgs("-", "-");
    piped.insert(piped.end(), {"--format", "tif"});
    const Result p = RunHsvadjust(piped, ReadFile(Path("scan.tif")));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == streamed) << "standard output differs from the file (" << p.out.size() << " and "
                                   << streamed.size() << " bytes)";
}

// Into a format of one picture: the first page alone, said in one warning.
TEST_F(Fidelity, TiffPagesOfDifferentSizesIntoOnePictureGiveTheFirstWithAWarning) {
    const std::vector<TiffPage> pages = ScanWithOverviews();
    WriteTiffPagesFixture(Path("scan.tif"), pages);
    for (const char* extension : {"png", "jpg"}) {
        SCOPED_TRACE(extension);
        const std::string out = Path(std::string("first.") + extension);
        const Result r = RunHsvadjust(PagesArgs(Path("scan.tif"), out));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("only the first of its 3 frames is written"), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        const Pixels got = ReadPixels(out);
        EXPECT_EQ(got.width, pages[0].width);
        EXPECT_EQ(got.height, pages[0].height);
        // JPEG is lossy: its pixels are PNG's to check.
        if (std::string(extension) == "png") {
            EXPECT_EQ(got.bytes, Adjusted(pages[0].pixels, kPagesShift).bytes);
        }
    }
}

// Tiled pages with a plane for each sample, which libvips' own reader refuses once it
// decodes them: every page through ImageMagick's reader, adjusted, written apart as
// those of any TIFF whose pages differ in size; the same from standard input.
TEST_F(Fidelity, TiledPlanarTiffPagesOfDifferentSizesAreEachAdjusted) {
    if (vips_type_find("VipsOperation", "magickload") == 0) GTEST_SKIP() << "libvips has no ImageMagick loader";
    const std::vector<TiffPage> pages = ScanWithOverviews();
    WriteTiffPagesFixture(Path("planes.tif"), pages, true);
    const Result r = RunHsvadjust(PagesArgs(Path("planes.tif"), Path("out.tif")));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    ExpectEachPageAdjusted(ReadTiffPagesBack(Path("out.tif")), pages, false);
    std::vector<std::string> piped = PagesArgs("-", "-");
    piped.insert(piped.end(), {"--format", "tif"});
    const Result p = RunHsvadjust(piped, ReadFile(Path("planes.tif")));
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_TRUE(p.out == ReadFile(Path("out.tif"))) << "standard output differs from the file";
}

// --- PNG chunks that fail their CRC check ---

// An ancillary chunk (a text, a profile) whose CRC fails leaves the picture whole: it is
// left out with a warning, as libpng's own rule has it, and refused only at
// --fail-on warning. A critical chunk's failure is damage to the picture.
TEST_F(Fidelity, PngChunksFailingTheirCrcAreLeftOutOrRefusedByTheirKind) {
    const Pixels pixels = PagePixels(12, 6, 1);
    const std::string rows(pixels.bytes.begin(), pixels.bytes.end());
    // Signature and IHDR take 33 bytes; the tEXt chunk follows.
    const std::string text = std::string("Comment") + '\0' + "scanned";
    const std::string png = MakePng(12, 6, 8, 2, rows, {{"tEXt", text}});
    std::string badText = png;
    badText[33 + 8 + text.size()] ^= 0x5a;  // the tEXt chunk's CRC
    std::string badData = png;
    badData[badData.size() - 12 - 1] ^= 0x5a;  // the IDAT chunk's CRC, before IEND
    struct Case {
        const char* name;
        const std::string* bytes;
        const char* failOn;
        int status;
        const char* said;
    };
    for (const Case c : {Case{"text, default", &badText, "error", 0, "its tEXt chunk fails its CRC check and is left out"},
                         Case{"text, strict", &badText, "warning", 1, "chunk tEXt at byte 33 fails its CRC check"},
                         Case{"pixel data", &badData, "error", 1, "chunk IDAT at byte"}}) {
        SCOPED_TRACE(c.name);
        WriteFile(Path("in.png"), *c.bytes);
        std::filesystem::remove(Path("out.png"));
        const Result run = RunHsvadjust({Path("in.png"), Path("out.png"), "--hue", "30", "--saturation", "620",
                                         "--value", "470", "--fail-on", c.failOn});
        ASSERT_EQ(run.status, c.status) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(Path("out.png")));
            continue;
        }
        EXPECT_EQ(ReadPixels(Path("out.png")).bytes, Adjusted(pixels, kPagesShift).bytes);
        // The damaged text is not carried over as if it were whole.
        EXPECT_EQ(ReadFile(Path("out.png")).find("scanned"), std::string::npos);
    }
}

}  // namespace
