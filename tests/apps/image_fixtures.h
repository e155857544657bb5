// Test support for the image tests: fixtures made with libvips (or byte by byte where a
// writer cannot make them, such as a PNG with tRNS), the kernel's expected result on RGB
// bytes, and readers for what the tests look at in output files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <tiffio.h>
#include <vips/vips8>

namespace hsvadjust_testing {

// libvips started once for the test process.
void StartVips();

struct Pixels {
    int width = 0, height = 0, bands = 0;
    std::vector<std::uint8_t> bytes;  // 8 bits per sample, interleaved
};

// A seeded random 8-bit image of `bands` bands as a libvips image (sRGB, or B_W for 1-2 bands).
vips::VImage RandomImage8(int width, int height, int bands, std::uint32_t seed);
// The same with 16-bit samples (RGB16 / GREY16).
vips::VImage RandomImage16(int width, int height, int bands, std::uint32_t seed);
vips::VImage FromPixels(const Pixels& pixels);
// Every sample of an 8-bit image; fails the test unless the image is 8-bit.
Pixels ToPixels(const vips::VImage& image);
Pixels ReadPixels(const std::string& path);

struct Adjustment {
    int hue = 180, saturation = 500, value = 500;
};
// The kernel's result on red-first RGB bytes (3 bands, or the first 3 of 4 with the 4th
// kept); `mask`: 8-bit grey of the same size, a pixel adjusted where it is 128 or more.
Pixels Adjusted(const Pixels& in, const Adjustment& a, const Pixels* mask = nullptr);

// The nearest 8-bit value of a 16-bit one.
inline std::uint8_t Round16(std::uint16_t v) { return static_cast<std::uint8_t>((v * 255u + 32767u) / 65535u); }

// A PNG written byte by byte: `rows` are the raw scanlines without filter bytes;
// `chunks` go between IHDR and IDAT (PLTE, tRNS, ...), each as type + data.
std::string MakePng(int width, int height, int bitDepth, int colourType, const std::string& rows,
                    const std::vector<std::pair<std::string, std::string>>& chunks = {});
std::string PngChunk(const std::string& type, const std::string& data);
std::string Be32(std::uint32_t v);
std::string Be16(std::uint16_t v);

// An EXIF block ("Exif\0\0" and a little-endian TIFF structure) with a camera make, an
// orientation and a GPS latitude.
std::string ExifWithGps(int orientation);
std::string XmpPacket();

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& bytes);

// A JPEG's quantisation table segments (in file order) and its components' sampling
// factors, as written.
struct JpegLayout {
    std::vector<std::string> tables;
    std::vector<int> sampling;  // h << 4 | v for each component
    bool progressive = false;
};
JpegLayout ReadJpegLayout(const std::string& bytes);

// A libvips metadata field as text ("" when absent); blobs as their bytes.
std::string Field(const vips::VImage& image, const char* name);
std::string Blob(const vips::VImage& image, const char* name);

// Whether a HEIF encoder is there to make fixtures with.
bool CanWriteHeif();

// The transformative properties of a HEIF item, applied by readers in this order: the
// crop (a rectangle of the stored picture), then quarter turns anticlockwise, then a
// mirror. The mirror's field as libheif and the amended format read it: 0 exchanges top
// and bottom, 1 left and right (the first edition's words were read both ways).
struct HeifTransforms {
    int cropLeft, cropTop, cropWidth, cropHeight;
    int quarterTurns;
    int mirror;
    // Listed before the item's other properties, its size among them, as some writers
    // do: libheif then gives the picture's size as stored, not as shown.
    bool beforeSize = false;
};
// A HEIF file of `image` written by libvips' saver (`compression` "av1" for AVIF, "hevc"
// for HEIC; the best quality, full chroma), its primary item given `clap`, `irot` and `imir` properties. The
// picture as a reader presents it is TransformedAsHeif(image's pixels, t).
std::string HeifWithTransforms(const vips::VImage& image, const char* compression, const HeifTransforms& t);
// The same properties added to a HEIF file of one picture, `width` by `height` as stored.
std::string AddHeifTransforms(std::string heif, int width, int height, const HeifTransforms& t);
Pixels TransformedAsHeif(const Pixels& stored, const HeifTransforms& t);

// --- TIFF pages, made and read with libtiff (libvips writes pages of one size only) ---

// One page of a TIFF fixture: its size, coding and fields, and its RGB pixels.
struct TiffPage {
    int width, height;
    int compression, predictor;
    std::uint32_t subfileType;
    float resolution;  // pixels per inch, both ways
    std::string pageName, artist;
    Pixels pixels;     // RGB
};

// Writes `pages` (8-bit RGB, 8 rows a strip) as the directories of one TIFF; `tiledPlanes`:
// in 16x16 tiles, each sample in a plane of its own (PlanarConfiguration 2).
void WriteTiffPagesFixture(const std::string& path, const std::vector<TiffPage>& pages, bool tiledPlanes = false);
// The current directory's picture as RGB, through libtiff's RGBA reader, top row first.
Pixels TiffDirectoryRgb(TIFF* tiff);

}  // namespace hsvadjust_testing
