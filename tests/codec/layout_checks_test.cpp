// The layout checks on small files whose headers claim more than their bytes can hold:
// plain PNM rows counted against the bytes, GIF frames against their LZW data, PNG rows
// and TIFF strips against their coding's largest expansion. Each bound must refuse the hostile file and pass
// the smallest (or most compressible) file that really holds its pixels.
#include "codec/png/png_layout.h"
#include "codec/gif/gif_layout.h"
#include "codec/pnm/pnm_layout.h"
#include "codec/tiff/tiff_layout.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using hsvadjust::InputBytes;

std::string Le16(unsigned v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8 & 0xff)}; }

std::string Be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16 & 0xff), static_cast<char>(v >> 8 & 0xff),
            static_cast<char>(v & 0xff)};
}

std::string Repeat(const std::string& piece, std::size_t times) {
    std::string out;
    out.reserve(piece.size() * times);
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// A GIF with no palettes: a `screen`-sized canvas, then for each frame its size, a code
// size of 2 and `data` LZW bytes in sub-blocks of at most 255, an extension before each.
std::string Gif(unsigned screen, const std::vector<std::pair<unsigned, std::size_t>>& frames) {
    std::string g = "GIF89a" + Le16(screen) + Le16(screen) + std::string(3, '\0');
    for (const auto& [side, data] : frames) {
        g += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);  // a graphic control extension
        g += "," + Le16(0) + Le16(0) + Le16(side) + Le16(side) + std::string(1, '\0');
        g += '\x02';
        for (std::size_t left = data; left > 0;) {
            const std::size_t n = left < 255 ? left : 255;
            g += static_cast<char>(n) + std::string(n, '\x44');
            left -= n;
        }
        g += '\0';
    }
    return g + ";";
}

std::string PngChunk(const std::string& type, const std::string& data) {
    const std::string body = type + data;
    const auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
    return Be32(static_cast<std::uint32_t>(data.size())) + body + Be32(static_cast<std::uint32_t>(crc));
}

std::string Deflate(const std::string& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string out(size, '\0');
    EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
                        static_cast<uLong>(raw.size()), 9),
              Z_OK);
    out.resize(size);
    return out;
}

// A whole PNG: IHDR of the size, depth and colour type given, one IDAT of `idat`, IEND.
std::string Png(std::uint32_t width, std::uint32_t height, int depth, int colour, const std::string& idat) {
    const std::string ihdr = Be32(width) + Be32(height) + static_cast<char>(depth) + static_cast<char>(colour) +
                             std::string(3, '\0');
    return "\x89PNG\r\n\x1a\n" + PngChunk("IHDR", ihdr) + PngChunk("IDAT", idat) + PngChunk("IEND", "");
}

struct Case {
    const char* name;
    std::string bytes;
    const char* refusal;  // a part of the reason, or nullptr where the file passes
};

void Expect(const std::optional<std::string>& reason, const Case& c) {
    SCOPED_TRACE(c.name);
    if (c.refusal == nullptr) {
        EXPECT_FALSE(reason.has_value()) << *reason;
    } else {
        ASSERT_TRUE(reason.has_value());
        EXPECT_NE(reason->find(c.refusal), std::string::npos) << *reason;
    }
}

TEST(LayoutChecks, PlainPnmRowsAreCountedAgainstItsBytes) {
    const std::vector<Case> cases = {
        // 56 KB of samples under a header of 128 x 65536: 8 million samples of two bytes.
        {"cut P2", "P2\n128 65536\n255\n" + Repeat("0 ", 28 * 1024),
         "its 128x65536 pixels need at least 16777232 bytes, the file has 57361"},
        // One digit per sample and a separator between two: the fewest bytes there are.
        {"smallest whole P2", "P2\n2 2\n255\n0 0 0 0", nullptr},
        {"P2 a sample short", "P2\n2 2\n255\n0 0 0", "need at least 18 bytes, the file has 16"},
        {"P2 samples of many digits", "P2 # a comment\n2 1 65535\n65535\n1", nullptr},
        {"smallest whole P3", "P3\n2 1\n9\n1 2 3 4 5 6", nullptr},
        {"P3 a sample short", "P3\n2 1\n9\n1 2 3 4 5", "need at least"},
        // Plain PBM pixels need no separator.
        {"P1 run together", "P1\n4 2\n01011100", nullptr},
        {"P1 a row short", "P1\n4 2\n0101\n", "its 4x2 pixels need at least 15 bytes, the file has 12"},
        {"P1 product near 2^64", "P1\n4294967295 4294967295\n0", "need at least 18446744065119617050 bytes"},
        {"P3 samples past 2^64", "P3\n4294967295 4294967295\n255\n0", "need at least more than 2^64 bytes"},
    };
    for (const auto& c : cases)
        Expect(hsvadjust::CheckPnmLayout(InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(c.bytes.data()),
                                                            c.bytes.size())),
               c);
}

TEST(LayoutChecks, GifFrameIsCountedAgainstItsLzwData) {
    // 16 bytes of 3-bit codes: 42 codes of at most 4096 pixels each.
    const std::vector<Case> cases = {
        {"vast frame, few bytes", Gif(1, {{9766, 16}}),
         "its frame 1 of 9766x9766 pixels has 16 bytes of LZW data, which decode to at most 172032 pixels"},
        {"vast canvas and frame", Gif(9766, {{9766, 16}}), "frame 1 of 9766x9766"},
        {"frame at the bound", Gif(1, {{414, 16}}), nullptr},
        {"frame one row past it", Gif(1, {{415, 16}}), "at most 172032 pixels"},
        {"second frame", Gif(64, {{64, 300}, {9000, 300}}), "its frame 2 of 9000x9000 pixels has 300 bytes"},
        // A frame cut short counts the bytes that are there.
        {"cut in the data", Gif(1, {{2000, 600}}).substr(0, 200), "has 167 bytes of LZW data"},
        {"no frame", Gif(9766, {}), nullptr},
    };
    for (const auto& c : cases) {
        const InputBytes bytes = InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        Expect(hsvadjust::CheckGifLayout(bytes, true), c);
        // --fail-on none: a short frame costs no more than its canvas, left to --max-pixels.
        EXPECT_FALSE(hsvadjust::CheckGifLayout(bytes, false).has_value()) << c.name;
    }
}

TEST(LayoutChecks, PngRowsAreCountedAgainstDeflatesLargestExpansion) {
    // Zeros at zlib's best compression come nearest to deflate's 1032 to 1: they pass.
    const std::string zeros = Deflate(std::string(std::size_t{4000} * 4001, '\0'));
    const std::vector<Case> cases = {
        {"wide 16-bit RGBA, tiny IDAT", Png(999999, 1000, 16, 6, Deflate(std::string(2000, '\0'))),
         "its 999999x1000 pixels need at least 7751930 bytes of compressed data, its IDAT chunks hold"},
        {"zeros at level 9", Png(4000, 4000, 8, 0, zeros), nullptr},
        {"the same data for 16-bit rows", Png(4000, 4000, 16, 0, zeros), "need at least 31007 bytes"},
        {"one bit per pixel", Png(8000, 8000, 1, 0, Deflate(std::string(1001 * 8000, '\0'))), nullptr},
    };
    for (const auto& c : cases) {
        const InputBytes bytes = InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        Expect(hsvadjust::CheckPngChunks(bytes, true), c);
        // --fail-on none leaves pixel data that ends early to the decoder.
        EXPECT_FALSE(hsvadjust::CheckPngChunks(bytes, false).has_value()) << c.name;
    }
}

// A little-endian TIFF of one grey 8-bit image in `strips` strips of `data` each (all
// pointing at the same bytes), compressed with `compression`.
std::string Tiff(std::uint32_t width, std::uint32_t height, int compression, const std::string& data, int strips = 1,
                 int countsGiven = -1) {
    auto le32 = [](std::uint32_t v) { return Le16(v & 0xffff) + Le16(v >> 16); };
    const int counts = countsGiven < 0 ? strips : countsGiven;
    const std::uint32_t arrays = 8 + static_cast<std::uint32_t>(data.size());
    const std::uint32_t ifd = arrays + 8u * static_cast<std::uint32_t>(strips > counts ? strips : counts);
    std::string t = "II" + Le16(42) + le32(ifd) + data;
    for (int i = 0; i < strips; ++i) t += le32(8);
    for (int i = 0; i < counts; ++i) t += le32(static_cast<std::uint32_t>(data.size()));
    t.resize(ifd, '\0');
    const std::uint32_t rows = (height + static_cast<std::uint32_t>(strips) - 1) / static_cast<std::uint32_t>(strips);
    auto entry = [&](unsigned tag, unsigned type, std::uint32_t n, std::uint32_t v) {
        return Le16(tag) + Le16(type) + le32(n) + (type == 3 ? Le16(v) + Le16(0) : le32(v));
    };
    auto array = [&](unsigned tag, int n, std::uint32_t at) {
        return n == 1 ? entry(tag, 4, 1, tag == 273 ? 8 : static_cast<std::uint32_t>(data.size()))
                      : entry(tag, 4, static_cast<std::uint32_t>(n), at);
    };
    t += Le16(9) + entry(256, 4, 1, width) + entry(257, 4, 1, height) + entry(258, 3, 1, 8) +
         entry(259, 3, 1, static_cast<std::uint32_t>(compression)) + entry(262, 3, 1, 1) + array(273, strips, arrays) +
         entry(277, 3, 1, 1) + entry(278, 4, 1, rows) + array(279, counts, arrays + 4u * static_cast<std::uint32_t>(strips));
    return t + le32(0);
}

TEST(LayoutChecks, TiffStripsAreCountedAgainstTheirCodingsLargestExpansion) {
    const std::string deflated = Deflate(std::string(1 << 22, '\0'));
    const std::vector<Case> cases = {
        // 4 MiB of zeros in deflate's stream for 400 million pixels.
        {"deflate strip", Tiff(20000, 20000, 8, deflated),
         "its 20000x20000 pixels need 400000000 bytes, its strips hold at most"},
        {"deflate strip that holds its rows", Tiff(2000, 2000, 8, deflated), nullptr},
        // The same bytes for every strip: each counts.
        {"deflate strips sharing their bytes", Tiff(2000, 20000, 8, deflated, 10), nullptr},
        {"uncompressed, the file short", Tiff(300, 300, 1, std::string(300 * 299, '\0')), "need 90000 bytes"},
        {"uncompressed, whole", Tiff(300, 300, 1, std::string(300 * 300, '\0')), nullptr},
        {"PackBits", Tiff(3000, 3000, 32773, std::string(100000, '\0')), "strips hold at most 100130 bytes, which decode to at most 6408320"},
        // A count per strip missing: libtiff estimates them from the file, which is not
        // measured here.
        {"counts not one a strip", Tiff(20000, 20000, 8, deflated, 4, 3), nullptr},
        {"JPEG, not measured", Tiff(20000, 20000, 7, deflated), nullptr},
    };
    for (const auto& c : cases) {
        const InputBytes bytes = InputBytes::Memory(reinterpret_cast<const std::uint8_t*>(c.bytes.data()), c.bytes.size());
        Expect(hsvadjust::CheckTiffLayout(bytes, true), c);
        EXPECT_FALSE(hsvadjust::CheckTiffLayout(bytes, false).has_value()) << c.name;
    }
}

}  // namespace
