// ImageFilterBase: the services that every filter built on this base shares: reading and
// writing image description nodes, region helpers, pixel access and the parallel
// executors. It holds no data; every operation is static.
//
// An image description node (InputImage0, OutputImage0) has the children PinName, Width,
// Height, Stride, Packed, Interleaved, ChannelCount, PixelSize, Data and
// ChannelsBitAllocation. Memory reached through a Data address belongs to the host.
#pragma once

#include <cstdint>
#include <string>

#include "record/filtersettings.h"
#include "kernel/filter_core.h"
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

    // Replaces the node's children by the ten children of an image description, in schema
    // order, with an empty ChannelsBitAllocation. A null node: nothing happens.
    static void CreateImageSetting(xml_node* node, const std::u16string& pin_name, std::int32_t Width,
                                   std::int32_t Height, std::int32_t Stride, std::int32_t Packed,
                                   std::int32_t Interleaved, std::int32_t ChannelCount, std::int32_t PixelSize,
                                   std::intptr_t Data);

    // Sets the child Channel<n> of a ChannelsBitAllocation node to the channel's bits,
    // appending it when missing. A null node: nothing happens.
    static void SetChannelsBitAllocation(xml_node* node, std::int32_t Channel, std::int32_t BitAllocation);

    // ---- region helpers ------------------------------------------------------------------
    //
    // The two ClipImage forms copy the input rectangle (sx, sy, sw, sh) to the output's
    // first pixel. The rectangle is clamped into the image: a start below 0 becomes 0, one
    // at or past the edge becomes the last column or row, and a width or height below 1
    // reaches to the edge. The caller guarantees the memory behind both addresses.

    // The Data address of the root's Mask. No Mask: true and 0 (no mask). A Mask without
    // Data: false and 0. A null tree: false, `mask` untouched.
    static bool GetMaskPtr(const xml_node* tree, std::intptr_t& mask);

    // Record form: copies only between equal pixel sizes, InChannelCount bytes per pixel.
    static void ClipImage(const filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                          std::int32_t sh);

    // Tree form: needs both complete descriptions with non-zero Data and equal Packed,
    // Interleaved and PixelSize; the output's Width and Height bound the rectangle;
    // PixelSize / 8 bytes per pixel.
    static void ClipImage(const xml_node* tree, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                          std::int32_t sh);

    // Points OutputImage0 at other memory: rewrites its Stride and, when present, its Data.
    // Without a Stride child nothing changes.
    static void UpdateDestinationPointer(xml_node* tree, std::int32_t stride, std::intptr_t data);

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

    // The executors of src/parallel/parallel_execution.h with this machine's processor
    // count: block execution, the progress report shared by kernels on workers, and box
    // execution for kernels that read a neighbourhood.
    static bool ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr);
    static void UpdateFilterStatus(filtersettings* f, std::int32_t processed_pixels, Semaphore* updater);
    static bool ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr);
};

}  // namespace FilterSpace
