/*
 * Converts images between one bit, one byte and three bytes per pixel. The public functions differ
 * in the pixel lambda they hand to Convert, which allocates the result, walks the rows and returns
 * a buffer the caller owns. A set bit means white, while in a byte plane 0 means white, so
 * conversions to and from bytes flip the sense.
 */
#include "util/plane_conversions.h"

#include <cstddef>
#include <cstring>

namespace FilterSpace {
namespace {

// Zero-filled, so the bytes beyond each row's pixels hold no leftover memory.
std::unique_ptr<std::uint8_t[]> NewPlane(std::int32_t height, std::int32_t strideout) {
    // Multiplying as size_t keeps a large plane from overflowing 32 bits. Neither argument may be
    // negative.
    return std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(height) * static_cast<std::size_t>(strideout));
}

bool BitIsSet(const std::uint8_t* row, std::int32_t x) {
    // The leftmost pixel is the highest bit: x = 10 reads byte 1, shifted right by 5.
    return (row[x / 8] >> (7 - x % 8)) & 1;
}

// Walks the rows of source and result; pixel(in, out, x) writes one result pixel.
template <typename Pixel>
std::unique_ptr<std::uint8_t[]> Convert(const std::uint8_t* plane, std::int32_t width, std::int32_t height,
                                        std::int32_t stridein, std::int32_t strideout, Pixel pixel) {
    auto result = NewPlane(height, strideout);
    for (std::int32_t y = 0; y < height; ++y) {
        // Strides are in bytes, and the offset is computed at pointer width. Nothing checks that a
        // row of width pixels fits in its stride; the caller must see to it.
        const std::uint8_t* in = plane + static_cast<std::ptrdiff_t>(y) * stridein;
        std::uint8_t* out = result.get() + static_cast<std::ptrdiff_t>(y) * strideout;
        for (std::int32_t x = 0; x < width; ++x) pixel(in, out, x);
    }
    return result;
}

void SetRgb(std::uint8_t* out, std::int32_t x, bool white) {
    // The three bytes are equal, so the channel order does not matter.
    std::memset(out + static_cast<std::ptrdiff_t>(x) * 3, white ? 255 : 0, 3);
}

}  // namespace

// A set bit becomes 0 and a clear bit 1. The output stride must be at least width.
std::unique_ptr<std::uint8_t[]> convert_bitplane_to_byteplane(const std::uint8_t* plane, std::int32_t width,
                                                              std::int32_t height, std::int32_t stridein,
                                                              std::int32_t strideout) {
    return Convert(plane, width, height, stridein, strideout,
                   [](const std::uint8_t* in, std::uint8_t* out, std::int32_t x) { out[x] = BitIsSet(in, x) ? 0 : 1; });
}

// Any nonzero byte turns black, not just 1. The output stride must be at least 3 * width.
std::unique_ptr<std::uint8_t[]> convert_byteplane_to_rgbplane(const std::uint8_t* plane, std::int32_t width,
                                                              std::int32_t height, std::int32_t stridein,
                                                              std::int32_t strideout) {
    return Convert(plane, width, height, stridein, strideout,
                   [](const std::uint8_t* in, std::uint8_t* out, std::int32_t x) { SetRgb(out, x, in[x] == 0); });
}

// Gives the same colours as going through a byte plane, without the buffer in between.
std::unique_ptr<std::uint8_t[]> convert_bitplane_to_rgbplane(const std::uint8_t* plane, std::int32_t width,
                                                             std::int32_t height, std::int32_t stridein,
                                                             std::int32_t strideout) {
    return Convert(plane, width, height, stridein, strideout,
                   [](const std::uint8_t* in, std::uint8_t* out, std::int32_t x) { SetRgb(out, x, BitIsSet(in, x)); });
}

std::unique_ptr<std::uint8_t[]> convert_rgbplane_to_bitplane(const std::uint8_t* plane, std::int32_t width,
                                                             std::int32_t height, std::int32_t stridein,
                                                             std::int32_t strideout) {
    // The top bit of the first byte decides, whatever the pixel's position in its byte.
    return Convert(plane, width, height, stridein, strideout,
                   [](const std::uint8_t* in, std::uint8_t* out, std::int32_t x) {
                       // Setting bits with |= relies on the zero-filled plane. A first byte of 128
                       // sets the bit and 127 leaves it clear; x = 10 sets 0x20 in byte 1, the bit
                       // BitIsSet reads.
                       if (in[static_cast<std::ptrdiff_t>(x) * 3] & 0x80) out[x / 8] |= 0x80 >> (x % 8);
                   });
}

}  // namespace FilterSpace
