// Inputs libvips 8.14 alone reads or writes wrongly, through the built hsvadjust: what
// each output holds, byte for byte where the pixels are known exactly. Every fixture is
// made here, with libvips, libtiff or by hand.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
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

struct FidelityCase {
    const char* name;
    // Writes the fixture and returns the arguments (input and output names first).
    std::function<std::vector<std::string>(Fidelity&)> run;
    int status;
    std::function<void(Fidelity&, const Result&)> check;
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
             if (layout.flags >= 0) EXPECT_EQ(layout.flags & 0x08, 0);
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
    const Result r = RunHsvadjust(args);
    ASSERT_EQ(r.status, c.status) << r.err;
    c.check(*this, r);
}

INSTANTIATE_TEST_SUITE_P(Rows, FidelityTable, ::testing::ValuesIn(Cases()),
                         [](const ::testing::TestParamInfo<FidelityCase>& info) { return info.param.name; });

}  // namespace
