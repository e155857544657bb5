// Conversions between the three forms of a black-and-white plane, for filters built on
// ImageFilterBase (the HSV filter itself calls none of them):
//   bit plane   1 bit per pixel, leftmost pixel in the top bit of a byte; set = white
//   byte plane  1 byte per pixel; 0 = white, non-zero = black
//   RGB plane   3 bytes per pixel; white 255 255 255, black 0 0 0
// Each conversion reads height rows of width pixels, stridein bytes apart, and returns a new
// plane of height * strideout bytes owned by the caller; bytes no pixel reaches are 0.
// Nothing is checked: sizes and strides must be non-negative and long enough for width.
#pragma once

#include <cstdint>
#include <memory>

namespace FilterSpace {

// 1 where the bit is clear (black), 0 where it is set (white).
std::unique_ptr<std::uint8_t[]> convert_bitplane_to_byteplane(const std::uint8_t* plane, std::int32_t width,
                                                              std::int32_t height, std::int32_t stridein,
                                                              std::int32_t strideout);
// 0 0 0 where the byte is non-zero, 255 255 255 where it is 0.
std::unique_ptr<std::uint8_t[]> convert_byteplane_to_rgbplane(const std::uint8_t* plane, std::int32_t width,
                                                              std::int32_t height, std::int32_t stridein,
                                                              std::int32_t strideout);
// 255 255 255 where the bit is set, 0 0 0 where it is clear.
std::unique_ptr<std::uint8_t[]> convert_bitplane_to_rgbplane(const std::uint8_t* plane, std::int32_t width,
                                                             std::int32_t height, std::int32_t stridein,
                                                             std::int32_t strideout);
// A set bit where the pixel's first byte is 128 or more; the inverse of
// convert_bitplane_to_rgbplane on black and white pixels.
std::unique_ptr<std::uint8_t[]> convert_rgbplane_to_bitplane(const std::uint8_t* plane, std::int32_t width,
                                                             std::int32_t height, std::int32_t stridein,
                                                             std::int32_t strideout);

}  // namespace FilterSpace
