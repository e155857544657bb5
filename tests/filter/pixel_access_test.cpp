#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "filter_base/image_filter_base.h"

namespace FilterSpace {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Each depth's layout: which bytes a pixel occupies and in what order, read from an image
// of two rows whose second row starts at a stride past its pixels.
TEST(PixelAccess, GetReadsEachDepthsLayout) {
    struct Case {
        std::int32_t bits, x, y;
        std::int32_t expected;
    };
    // Row 0 and row 1, stride 8 (row 1 starts at byte 8).
    const Bytes img = {0xA0, 0x40, 0xA5, 0x3C, 16, 32, 48, 0x00,  //
                       0x01, 0x80, 0x5A, 0xFF, 1, 2, 3, 4};
    const Case cases[] = {
        {1, 0, 0, 1},  {1, 1, 0, 0},  {1, 2, 0, 1},  {1, 9, 0, 1},   {1, 8, 0, 0},  // byte 0 = 1010 0000
        {1, 7, 1, 1},  {1, 8, 1, 1},  {1, 15, 1, 0},                                // row 1: 0x01, 0x80
        {4, 0, 0, 0xA}, {4, 1, 0, 0x0}, {4, 4, 0, 0xA}, {4, 5, 0, 0x5}, {4, 4, 1, 0x5}, {4, 5, 1, 0xA},
        {8, 3, 0, 0x3C}, {8, 3, 1, 0xFF}, {8, 0, 1, 0x01},
        {24, 0, 0, 0xA540A0}, {24, 1, 0, 0x20103C}, {24, 1, 1, 0x0201FF},
        {24, 0, 1, 0x5A8001},
        {16, 0, 0, 0}, {0, 0, 0, 0}, {32, 0, 0, 0}, {2, 0, 0, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ImageFilterBase::GetPixelValue(img.data(), 8, c.x, c.y, c.bits), c.expected)
            << "bits " << c.bits << " pixel (" << c.x << ", " << c.y << ")";
    }
}

// Every pair of depths, each written into a blank image and into one whose bits are all set,
// so that a store touching bits beyond its pixel shows in the neighbours.
TEST(PixelAccess, SetConvertsByTheDepthTable) {
    struct Case {
        std::int32_t bits_src, bits_dst, v;
        std::int32_t stored;  // the pixel's value at bits_dst afterwards
    };
    const std::int32_t rgb = 16 | (32 << 8) | (48 << 16);  // mean 32
    const Case cases[] = {
        {1, 1, 1, 1},         {1, 1, 0, 0},          {1, 4, 1, 15},         {1, 4, 0, 0},
        {1, 8, 1, 255},       {1, 8, 0, 0},          {1, 24, 1, 0xFFFFFF},  {1, 24, 0, 0},
        {1, 8, 3, 255},       // only bit 0 of v counts
        {1, 8, 2, 0},
        {4, 1, 8, 1},         {4, 1, 7, 0},          {4, 4, 10, 10},        {4, 4, 31, 15},
        {4, 8, 0, 0},         {4, 8, 1, 17},         {4, 8, 10, 170},       {4, 8, 15, 255},
        {4, 24, 15, 0xFFFFFF}, {4, 24, 1, 0x111111}, {4, 24, 0xA, 0xAAAAAA},
        {8, 1, 200, 1},       {8, 1, 128, 1},        {8, 1, 127, 0},        {8, 4, 0xAB, 0xA},
        {8, 8, 0x1C5, 0xC5},  {8, 24, 0x5A, 0x5A5A5A}, {8, 24, 0xFF, 0xFFFFFF},
        {24, 1, rgb, 0},      {24, 1, 0x808080, 1},  {24, 1, 0x00FFFF, 1},  {24, 1, 0x00FF7F, 0},  // means 170, 127
        {24, 4, rgb, 2},      {24, 4, 0xF0F0F0, 15}, {24, 8, rgb, 32},      {24, 8, 0x010000, 0},
        {24, 24, rgb, rgb},   {24, 24, -1, 0xFFFFFF}, {24, 8, -1, 255},
        {8, 8, -1, 255},
        // A source depth outside the table passes its low bits on unconverted; the store
        // keeps what fits the destination pixel and nothing spills into its neighbours.
        {16, 1, 6, 0},        {16, 1, 0x8003, 1},    {16, 4, 0x1F, 15},     {16, 8, 0x1234, 0x34},
        {16, 24, 0x123456, 0x3456}, {2, 8, 7, 3},    {0, 8, 0xFF, 0},       {32, 24, -1, 0xFFFFFF},
    };
    for (const Case& c : cases) {
        for (std::uint8_t background : {std::uint8_t{0x00}, std::uint8_t{0xFF}}) {
            // Pixel 5 of row 1: not at the start of a byte at depths 1 and 4.
            constexpr std::int32_t stride = 18;
            Bytes img(2 * stride, background);
            ImageFilterBase::SetPixelValue(img.data(), stride, 5, 1, c.bits_src, c.bits_dst, c.v);
            EXPECT_EQ(ImageFilterBase::GetPixelValue(img.data(), stride, 5, 1, c.bits_dst), c.stored)
                << c.bits_src << " -> " << c.bits_dst << " of " << c.v << " on " << int(background);

            // Every other pixel of the image keeps the background.
            const std::int32_t perRow = stride * 8 / c.bits_dst;
            const std::int32_t full = c.bits_dst == 24 ? 0xFFFFFF : (1 << c.bits_dst) - 1;
            for (std::int32_t y = 0; y < 2; ++y) {
                for (std::int32_t x = 0; x < perRow; ++x) {
                    if (x == 5 && y == 1) continue;
                    ASSERT_EQ(ImageFilterBase::GetPixelValue(img.data(), stride, x, y, c.bits_dst),
                              background ? full : 0)
                        << "pixel (" << x << ", " << y << ") after " << c.bits_src << " -> " << c.bits_dst;
                }
            }
        }
    }
}

TEST(PixelAccess, StoredBytesOfTheEdgeCases) {
    {  // pixel 9 of a 1-bit zero row is bit 6 of byte 1
        Bytes row(3, 0);
        ImageFilterBase::SetPixelValue(row.data(), 3, 9, 0, 1, 1, 1);
        EXPECT_EQ(row, (Bytes{0, 64, 0}));
        ImageFilterBase::SetPixelValue(row.data(), 3, 9, 0, 1, 1, 0);
        EXPECT_EQ(row, (Bytes{0, 0, 0}));
    }
    {  // two 4-bit pixels share a byte, the even one in the high nibble
        Bytes row(2, 0);
        ImageFilterBase::SetPixelValue(row.data(), 2, 0, 0, 4, 4, 10);
        ImageFilterBase::SetPixelValue(row.data(), 2, 1, 0, 4, 4, 5);
        EXPECT_EQ(row, (Bytes{0xA5, 0}));
        EXPECT_EQ(ImageFilterBase::GetPixelValue(row.data(), 2, 0, 0, 4), 10);
        EXPECT_EQ(ImageFilterBase::GetPixelValue(row.data(), 2, 1, 0, 4), 5);
    }
    {  // a 24-bit value read and written back stores the same bytes, low byte first
        Bytes row = {16, 32, 48, 0, 0, 0};
        const std::int32_t v = ImageFilterBase::GetPixelValue(row.data(), 6, 0, 0, 24);
        ImageFilterBase::SetPixelValue(row.data(), 6, 1, 0, 24, 24, v);
        EXPECT_EQ(row, (Bytes{16, 32, 48, 16, 32, 48}));
        Bytes gray(2, 0);
        ImageFilterBase::SetPixelValue(gray.data(), 2, 1, 0, 24, 8, v);
        EXPECT_EQ(gray, (Bytes{0, 32}));
    }
    {  // 1-bit white into a 24-bit image, second row of stride 7
        Bytes img(14, 0);
        ImageFilterBase::SetPixelValue(img.data(), 7, 1, 1, 1, 24, 1);
        EXPECT_EQ(img, (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 255, 255, 255, 0}));
    }
}

TEST(PixelAccess, UnsupportedDestinationDepthStoresNothing) {
    for (std::int32_t bits : {0, 2, 16, 32}) {
        Bytes img(8, 0x5A);
        ImageFilterBase::SetPixelValue(img.data(), 4, 1, 1, 8, bits, 0xFF);
        ImageFilterBase::SetPixelValue(img.data(), 4, 1, 1, bits, bits, 0);
        EXPECT_EQ(img, Bytes(8, 0x5A)) << bits;
    }
}

}  // namespace
}  // namespace FilterSpace
