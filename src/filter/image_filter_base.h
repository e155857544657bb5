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

    // ---- region helpers ------------------------------------------------------------------

    // ---- pixel access --------------------------------------------------------------------

    // ---- parallel execution --------------------------------------------------------------

    // The executors of src/parallel/parallel_execution.h with this machine's processor
    // count: block execution, the progress report shared by kernels on workers, and box
    // execution for kernels that read a neighbourhood.
    static bool ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr);
    static void UpdateFilterStatus(filtersettings* f, std::int32_t processed_pixels, Semaphore* updater);
    static bool ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr);
};

}  // namespace FilterSpace
