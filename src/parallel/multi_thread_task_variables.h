// MultiThreadTaskVariables: the partition of one parallel run into a grid of blocks, and
// one task record per block.
//
// Built on the calling thread by the block and box executors for the length of one
// call. It borrows the run's filtersettings (`Settings`) and owns its arrays, strip
// buffers and task records; a worker borrows one task record while it runs.
//
// Block mode: the blocks tile the image. Box mode: neighbouring blocks are separated by
// strips ExecutionSize rows high or wide (in whole granules); the strips are computed
// into the strip buffers first and copied into the image last (FinalizeBoxFilter).
//
// Block widths are whole granules, the fewest pixels that fill whole bytes in both the
// input and the output format, so every block starts on a byte in both images.
#pragma once

#include <cstdint>
#include <vector>

#include "record/filtersettings.h"

namespace FilterSpace {

// An image needs this many pixels per task: smaller ones run on the calling thread, and
// no partition makes more tasks than the image has of these.
constexpr std::int64_t kPixelsPerTask = 10000;

class MultiThreadTaskVariables {
public:
    // `processors`: the processor count that bounds the number of blocks. Callers pass
    // the machine's; tests pass their own. Allocation failures and sizes that do not fit
    // in memory raise std::bad_alloc or std::length_error.
    MultiThreadTaskVariables(filtersettings* f, bool box_filtering, std::int32_t processors);
    MultiThreadTaskVariables(const MultiThreadTaskVariables&) = delete;
    MultiThreadTaskVariables& operator=(const MultiThreadTaskVariables&) = delete;

    // Least common multiple of two positive integers.
    static std::int32_t CalculateLKKT(std::int32_t a, std::int32_t b);

    void Init_BlockMatrixTasks();
    void Init_BoxRowTasks();
    void Init_BoxColumnTasks();
    void Init_BoxMatrixTasks();
    void FinalizeBoxFilter();
    // Box mode: fills the strip buffers from the output image before the strips run, so
    // that bytes no kernel writes there (pixels a mask leaves out, row padding) go back
    // into the image unchanged.
    void LoadBoxStrips();

    // Box mode: whether the grid splits the image at all. False when no layout with
    // non-empty blocks fits, or there is one task: the grid is then one block over the
    // whole image, which the box executor runs directly.
    bool HasBoxLayout() const { return RowCount * ColumnCount > 1; }

    std::int32_t RowCount = 0;
    std::int32_t ColumnCount = 0;
    std::int32_t Width = 0;
    std::int32_t Height = 0;
    std::int32_t OutStride = 0;
    std::int32_t StripWidth = 0;
    std::int32_t StripHeight = 0;
    std::int32_t StripWidthBytes = 0;
    std::int32_t ColumnStripStride = 0;
    std::intptr_t InData = 0;
    std::int32_t BlockWidth = 0;
    std::int32_t BlockHeight = 0;
    std::int32_t GranuleWidth = 0;
    std::int32_t ExecutionSize = 0;
    std::int32_t BlockWidthInBytes = 0;
    std::int32_t BlockWidthOutBytes = 0;
    std::int32_t GranuleInBytes = 0;
    std::int32_t GranuleOutBytes = 0;
    std::vector<std::int32_t> RowStripStarts;
    std::vector<std::int32_t> ColumnStripStarts;
    // Byte offsets within the whole output image are address-wide: an image may hold
    // more bytes than a signed 32-bit offset reaches.
    std::vector<std::intptr_t> RowStripOffsets;
    std::vector<std::int32_t> ColumnStripOffsets;
    std::vector<std::int32_t> RowStarts;
    std::vector<std::int32_t> ColumnStarts;
    std::vector<std::intptr_t> RowOffsets;
    std::vector<std::int32_t> ColumnOffsets;
    std::vector<std::uint8_t> RowStripBuffer;
    std::vector<std::uint8_t> ColumnStripBuffer;
    std::vector<filtersettings> TaskRecords;
    std::int32_t TaskCount = 0;
    filtersettings* Settings = nullptr;
    bool BoxFiltering = false;

private:
    void Init_Filter();
    void InitGranule();
    void SearchBlockLayout();
    void SearchBoxLayout();
    void InitBlockGeometry();
    void InitBoxGeometry();
};

}  // namespace FilterSpace
