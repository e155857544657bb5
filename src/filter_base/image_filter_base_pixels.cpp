/*
 * Reads and writes single pixels of packed images at 1, 4, 8 or 24 bits. SetPixelValue cuts the
 * value to its source depth, converts it and stores it, while GetPixelValue picks the pixel's bits
 * out of its row. Below 8 bits several pixels share a byte, which is read, changed and written
 * back, so two threads must not write pixels of the same byte at once.
 */
#include <cstddef>

#include "filter_base/image_filter_base.h"

namespace FilterSpace {
namespace {

// Row offsets are taken address-wide: y * s can pass 2^31 in a large image.
template <typename Byte>
Byte* RowStart(Byte* img, std::int32_t s, std::int32_t y) {
    return img + static_cast<std::ptrdiff_t>(y) * s;
}

// Drops whatever lies above the depth, so that ConvertDepth works without stray bits: 0x1F at 4
// bits gives 0xF. The early returns keep the shift between 1 and 31, as shifting a 32-bit value by
// 32 is undefined.
std::uint32_t LowBits(std::int32_t v, std::int32_t bits) {
    const auto u = static_cast<std::uint32_t>(v);
    if (bits <= 0) return 0;
    if (bits >= 32) return u;
    return u & ((std::uint32_t{1} << bits) - 1);
}

// The division rounds down and bits above 23 are ignored: bytes 255, 0 and 0 give 85, which
// becomes 5 at 4 bits and 0 at 1 bit.
std::uint32_t MeanOfBytes(std::uint32_t v) {
    return ((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF)) / 3;
}

// v already holds only its low bits_src bits. A pair of depths not listed keeps v.
std::uint32_t ConvertDepth(std::uint32_t v, std::int32_t bits_src, std::int32_t bits_dst) {
    if (bits_src == bits_dst) return v;
    switch (bits_src) {
        case 1:
            switch (bits_dst) {
                case 4: return v == 1 ? 0xF : 0;
                case 8: return v == 1 ? 0xFF : 0;
                case 24: return v == 1 ? 0xFFFFFF : 0;
            }
            break;
        case 4:
            switch (bits_dst) {
                case 1: return v >> 3;
                case 8: return v * 17;  // 0xF reaches 0xFF, as a 1-bit 1 does
                // 0xA becomes 0xAA, and the second factor repeats that byte as 0xAAAAAA.
                case 24: return v * 17 * 0x010101;
            }
            break;
        case 8:
            switch (bits_dst) {
                case 1: return v >> 7;
                case 4: return v >> 4;
                case 24: return v * 0x010101;
            }
            break;
        case 24:
            switch (bits_dst) {
                case 1: return MeanOfBytes(v) >> 7;
                case 4: return MeanOfBytes(v) >> 4;
                case 8: return MeanOfBytes(v);
            }
            break;
    }
    return v;
}

}  // namespace

std::int32_t ImageFilterBase::GetPixelValue(const std::uint8_t* img, std::int32_t s, std::int32_t x, std::int32_t y,
                                            std::int32_t bits) {
    const std::uint8_t* row = RowStart(img, s, y);
    switch (bits) {
        // For x = 10 this is byte 1 shifted right by 5, the third pixel from the left in that
        // byte.
        case 1: return (row[x / 8] >> (7 - x % 8)) & 1;
        case 4: return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0xF;
        case 8: return row[x];
        case 24: {
            const std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * 3;
            // The bytes are promoted to int before the shifts, and the result stays below 2^24, so
            // it is never negative.
            return p[0] | (p[1] << 8) | (p[2] << 16);
        }
    }
    return 0;
}

void ImageFilterBase::SetPixelValue(std::uint8_t* img, std::int32_t s, std::int32_t x, std::int32_t y,
                                    std::int32_t bits_src, std::int32_t bits_dst, std::int32_t v) {
    // Masking comes before converting: a stray high bit in a 4-bit value would otherwise spoil the
    // multiplication by 17.
    const std::uint32_t value = ConvertDepth(LowBits(v, bits_src), bits_src, bits_dst);
    std::uint8_t* row = RowStart(img, s, y);
    switch (bits_dst) {
        case 1: {
            const int shift = 7 - x % 8;
            std::uint8_t& byte = row[x / 8];
            byte = static_cast<std::uint8_t>((byte & ~(1u << shift)) | ((value & 1) << shift));
            break;
        }
        case 4: {
            std::uint8_t& byte = row[x / 2];
            const std::uint32_t nibble = value & 0xF;
            byte = static_cast<std::uint8_t>(x % 2 == 0 ? (byte & 0x0F) | (nibble << 4) : (byte & 0xF0) | nibble);
            break;
        }
        case 8:
            row[x] = static_cast<std::uint8_t>(value);
            break;
        case 24: {
            std::uint8_t* p = row + static_cast<std::ptrdiff_t>(x) * 3;
            p[0] = static_cast<std::uint8_t>(value);
            p[1] = static_cast<std::uint8_t>(value >> 8);
            p[2] = static_cast<std::uint8_t>(value >> 16);
            break;
        }
    }
}

}  // namespace FilterSpace
