// ImageFilterBase: the services that every filter built on this base shares: reading and
// writing image description nodes, region helpers, pixel access and the parallel
// executors. It holds no data; every operation is static.
//
// An image description node (InputImage0, OutputImage0) has the children PinName, Width,
// Height, Stride, Packed, Interleaved, ChannelCount, PixelSize, Data and
// ChannelsBitAllocation. Memory reached through a Data address belongs to the host.
#pragma once

#include <cstdint>

#include "filter/filtersettings.h"
#include "tree/xml_node.h"

namespace FilterSpace {

// Result of GetOneImageSetting: 0 when all eight children were read, 1 without a node,
// otherwise the code of the first missing child.
enum ImageStatus : std::int32_t {
    ImageStatusOk = 0,
    ImageStatusNoNode = 1,
    ImageStatusNoWidth = 10,
    ImageStatusNoHeight = 11,
    ImageStatusNoStride = 12,
    ImageStatusNoPacked = 13,
    ImageStatusNoInterleaved = 14,
    ImageStatusNoChannelCount = 15,
    ImageStatusNoPixelSize = 16,
    ImageStatusNoData = 17,
};

class ImageFilterBase {
public:
    // ---- image descriptions --------------------------------------------------------------

    // Reads Width ... PixelSize in order, each straight into its output, then Data. Stops
    // at the first missing child and returns its code. A text that is not an integer
    // raises the tree's parse failure.
    static std::int32_t GetOneImageSetting(const xml_node* node, std::int32_t& Width, std::int32_t& Height,
                                           std::int32_t& Stride, std::int32_t& Packed, std::int32_t& Interleaved,
                                           std::int32_t& ChannelCount, std::int32_t& PixelSize,
                                           std::intptr_t& Data);

    // ---- writing image descriptions ------------------------------------------------------

    // ---- region helpers ------------------------------------------------------------------

    // ---- pixel access --------------------------------------------------------------------

    // Pixel (x, y) of a packed image at depth 1, 4, 8 or 24 bits, rows s bytes apart.
    // 1 bit: bit 7 - x % 8 of byte x / 8 (leftmost pixel in the top bit); 4 bits: the high
    // nibble of byte x / 2 for even x, the low one for odd x; 8 bits: byte x; 24 bits:
    // bytes 3x, 3x + 1, 3x + 2 as bits 0-7, 8-15, 16-23. Nothing is checked: (x, y) must lie
    // inside the image. Another depth reads as 0.
    static std::int32_t GetPixelValue(const std::uint8_t* img, std::int32_t s, std::int32_t x, std::int32_t y,
                                      std::int32_t bits);

    // Converts v from depth bits_src to depth bits_dst and stores it as pixel (x, y),
    // leaving every other bit of the image as it was. Narrowing keeps the top bits (of the
    // mean of the three bytes for 24-bit input); widening reaches full scale (a 4-bit v
    // becomes v * 17, repeated in all three bytes at 24 bits). Another destination depth
    // stores nothing.
    static void SetPixelValue(std::uint8_t* img, std::int32_t s, std::int32_t x, std::int32_t y,
                              std::int32_t bits_src, std::int32_t bits_dst, std::int32_t v);

    // ---- parallel execution --------------------------------------------------------------
};

}  // namespace FilterSpace
