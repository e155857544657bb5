/*
 * Checks four conversions between planes of packed bits, bytes and RGB triples, and the three-way
 * compare callback used with qsort. The converters share one signature, so a function pointer type
 * lets tables and loops drive them all. Convert copies the whole result, stride padding included,
 * into a vector, which makes each comparison cover the padding as well as the pixels. Fixed planes
 * pin down the meaning of the values, and random planes then check that the conversions agree with
 * each other.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <vector>

#include "util/compare.h"
#include "util/plane_conversions.h"

namespace FilterSpace {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Converter = std::unique_ptr<std::uint8_t[]> (*)(const std::uint8_t*, std::int32_t, std::int32_t,
                                                      std::int32_t, std::int32_t);

// The result must hold height times strideout bytes, since that many are copied. The cast comes
// before the multiplication so that the product is not computed in 32 bits.
Bytes Convert(Converter convert, const Bytes& plane, std::int32_t width, std::int32_t height, std::int32_t stridein,
          std::int32_t strideout) {
    auto out = convert(plane.data(), width, height, stridein, strideout);
    return Bytes(out.get(), out.get() + static_cast<std::size_t>(height) * strideout);
}

// Two rows, each written with stride padding past its pixels: the padding of the result
// must come out zero, and the source's padding must not leak in.
TEST(PlaneConversions, EachConversionOnTwoPaddedRows) {
    struct Case {
        const char* name;
        Converter convert;
        Bytes in;
        // Width counts pixels, while both strides count bytes from one row to the next.
        std::int32_t width, stridein, strideout;
        Bytes expected;
    };
    // A set bit is a white pixel and becomes byte 0; a clear bit is black and becomes byte 1. The
    // bits of 160 are 10100000, so three pixels give bytes 0, 1, 0 and the colours white, black,
    // white. Any nonzero byte counts as black, as 7 and 0xFF show. The padding in the sources is
    // nonzero, so a leak would be visible.
    const Case cases[] = {
        {"bit to byte", convert_bitplane_to_byteplane, {160, 0xFF, 0x1F, 0xFF}, 3, 2, 4,
         {0, 1, 0, 0, /**/ 1, 1, 1, 0}},
        {"bit to rgb", convert_bitplane_to_rgbplane, {160, 0xFF, 0x1F, 0xFF}, 3, 2, 10,
         {255, 255, 255, 0, 0, 0, 255, 255, 255, 0, /**/ 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"byte to rgb", convert_byteplane_to_rgbplane, {0, 1, 0xFF, 9, /**/ 7, 0, 0, 9}, 3, 4, 9,
         {255, 255, 255, 0, 0, 0, 0, 0, 0, /**/ 0, 0, 0, 255, 255, 255, 255, 255, 255}},
        // First bytes 255, 0, 128, 127 in row 0 and 200, 0, 100, 0 in row 1.
        {"rgb to bit", convert_rgbplane_to_bitplane,
         {255, 255, 255, 0, 0, 0, 128, 1, 2, 127, 255, 255, 0xEE,  //
          200, 0, 0, 0, 255, 255, 100, 255, 255, 0, 0, 0, 0xEE},
         4, 13, 2, {0xA0, 0, /**/ 0x80, 0}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Convert(c.convert, c.in, c.width, 2, c.stridein, c.strideout), c.expected) << c.name;
    }
}

// Where the pixel lies in its byte must not matter: a pixel whose first byte is 128 or more
// gives a set bit at every position, one below 128 a clear bit.
TEST(PlaneConversions, RgbToBitTakesTheTopBitOfTheFirstByteAtEveryPosition) {
    for (std::uint8_t first : {0, 1, 64, 127, 128, 129, 200, 255}) {
        // The second byte is below 128 and the third above it. A converter that tested either one
        // would give the same bits for every value of first, and so fail on half of them.
        const Bytes rgb = [&] {
            Bytes row;
            for (int x = 0; x < 10; ++x) row.insert(row.end(), {first, 0x55, 0xAA});
            return row;
        }();
        // Ten pixels fill one byte and the top two bits of the next, hence 0xC0.
        const Bytes expected = first >= 128 ? Bytes{0xFF, 0xC0} : Bytes{0x00, 0x00};
        EXPECT_EQ(Convert(convert_rgbplane_to_bitplane, rgb, 10, 1, 30, 2), expected) << int(first);
    }
}

TEST(PlaneConversions, RoundTripsOnRandomPlanes) {
    std::mt19937 rng(20261222);
    struct Size {
        std::int32_t width, height;
    };
    for (Size s : {Size{1, 1}, Size{3, 2}, Size{8, 3}, Size{10, 4}, Size{17, 5}, Size{64, 7}}) {
        // Rounds up to whole bytes and adds a spare one: width 10 gives 17 / 8 + 1 = 3.
        const std::int32_t bitStride = (s.width + 7) / 8 + 1;
        Bytes bits(static_cast<std::size_t>(bitStride) * s.height);
        // The bits past width are random too, so the way back shows whether they are ignored.
        for (auto& b : bits) b = static_cast<std::uint8_t>(rng());

        // Through the byte plane or straight: the same RGB plane.
        const std::int32_t byteStride = s.width + 3, rgbStride = 3 * s.width + 2;
        const Bytes bytes = Convert(convert_bitplane_to_byteplane, bits, s.width, s.height, bitStride, byteStride);
        const Bytes viaBytes = Convert(convert_byteplane_to_rgbplane, bytes, s.width, s.height, byteStride, rgbStride);
        const Bytes direct = Convert(convert_bitplane_to_rgbplane, bits, s.width, s.height, bitStride, rgbStride);
        EXPECT_EQ(viaBytes, direct) << s.width << "x" << s.height;

        // And back to bits: the pixels' bits, with everything past width in a row zero.
        const Bytes back = Convert(convert_rgbplane_to_bitplane, direct, s.width, s.height, rgbStride, bitStride);
        Bytes expected = bits;
        for (std::int32_t y = 0; y < s.height; ++y) {
            for (std::int32_t x = s.width; x < bitStride * 8; ++x) {
                // Clears one bit past the width, counted from the top of its byte. For width 10
                // the first is x = 10, in byte 1 with mask 0x80 >> 2 = 0x20, so that byte keeps
                // only the bits in 0xC0.
                expected[y * bitStride + x / 8] &= static_cast<std::uint8_t>(~(0x80 >> (x % 8)));
            }
        }
        EXPECT_EQ(back, expected) << s.width << "x" << s.height;
        // The black and white RGB plane survives the trip through bits.
        EXPECT_EQ(Convert(convert_bitplane_to_rgbplane, back, s.width, s.height, bitStride, rgbStride), direct);
    }
}

TEST(PlaneConversions, WidthTenWritesOnlyTheTopTwoBitsOfTheSecondByte) {
    // The output stride of 3 leaves a whole byte after the two that ten pixels need, and it must
    // stay zero.
    const Bytes white(30, 255);
    EXPECT_EQ(Convert(convert_rgbplane_to_bitplane, white, 10, 1, 30, 3), (Bytes{0xFF, 0xC0, 0x00}));
}

TEST(PlaneConversions, HeightZeroReadsNothing) {
    for (Converter convert : {convert_bitplane_to_byteplane, convert_byteplane_to_rgbplane,
                              convert_bitplane_to_rgbplane, convert_rgbplane_to_bitplane}) {
        // With no rows the source may be null, yet the caller still gets a non-null pointer, which
        // has no pixels behind it.
        EXPECT_NE(convert(nullptr, 5, 0, 8, 8), nullptr);
    }
}

TEST(Compare, ThreeWayOnInt32) {
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    struct Case {
        std::int32_t a, b;
        int expected;
    };
    // The extreme values rule out a comparison by subtraction: kMax minus kMin does not fit in 32
    // bits and would wrap to -1, where 1 is expected.
    for (Case c : {Case{5, 7, -1}, Case{7, 5, 1}, Case{7, 7, 0}, Case{kMin, 1, -1}, Case{kMax, kMin, 1},
                   Case{kMin, kMax, -1}, Case{-1, kMax, -1}, Case{kMin, kMin, 0}}) {
        EXPECT_EQ(compare(&c.a, &c.b), c.expected) << c.a << " vs " << c.b;
    }
    std::int32_t values[] = {3, kMax, -2, kMin, 0, kMin, 3};
    // Duplicates and both limits are in the array, so the sort also relies on equal elements
    // comparing as 0.
    std::qsort(values, std::size(values), sizeof(values[0]), compare);
    EXPECT_EQ(std::vector<std::int32_t>(std::begin(values), std::end(values)),
              (std::vector<std::int32_t>{kMin, kMin, -2, 0, 3, 3, kMax}));
}

}  // namespace
}  // namespace FilterSpace
