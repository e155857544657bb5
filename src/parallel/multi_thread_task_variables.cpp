#include "parallel/multi_thread_task_variables.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace FilterSpace {

namespace {

// Sizes come from signed 32-bit geometry. A negative size, or one whose byte count does
// not fit in memory, fails here instead of wrapping round to a small buffer.
std::int64_t CheckedProduct(std::initializer_list<std::int64_t> factors) {
    std::int64_t product = 1;
    for (std::int64_t f : factors) {
        if (f < 0 || __builtin_mul_overflow(product, f, &product))
            throw std::length_error("partition size out of range");
    }
    return product;
}

template <typename T>
std::vector<T> Allocate(std::int64_t count) {
    if (count < 0 || static_cast<std::uint64_t>(count) > std::numeric_limits<std::size_t>::max() / sizeof(T) ||
        static_cast<std::size_t>(count) > std::vector<T>().max_size())
        throw std::length_error("partition size out of range");
    return std::vector<T>(static_cast<std::size_t>(count));
}

}  // namespace

MultiThreadTaskVariables::MultiThreadTaskVariables(filtersettings* f, bool box_filtering, std::int32_t processors)
    : Settings(f), BoxFiltering(box_filtering) {
    const std::int64_t byArea = static_cast<std::int64_t>(f->Width) * f->Height / kPixelsPerTask;
    TaskCount = static_cast<std::int32_t>(std::min<std::int64_t>(processors, byArea));
    Width = f->Width;
    Height = f->Height;
    OutStride = f->OutStride;
    InData = f->InData;
    Init_Filter();
}

std::int32_t MultiThreadTaskVariables::CalculateLKKT(std::int32_t a, std::int32_t b) {
    if (a == b) return a;
    std::int32_t x = a, y = b;
    while (x != y) {
        if (x < y)
            x += a;
        else
            y += b;
    }
    return x;
}

void MultiThreadTaskVariables::Init_Filter() {
    InitGranule();
    if (BoxFiltering) {
        SearchBoxLayout();
        InitBoxGeometry();
    } else {
        SearchBlockLayout();
        InitBlockGeometry();
    }
}

void MultiThreadTaskVariables::InitGranule() {
    const filtersettings& f = *Settings;
    ExecutionSize = f.ExecutionSize;
    // In block mode a granule also spans whole execution units; in box mode the strips
    // take care of the neighbourhood, so only bytes count.
    GranuleInBytes = BoxFiltering ? f.InPixelSize : ExecutionSize * f.InPixelSize;
    GranuleOutBytes = BoxFiltering ? f.OutPixelSize : ExecutionSize * f.OutPixelSize;
    while (GranuleInBytes % 8 != 0) GranuleInBytes *= 2;
    while (GranuleOutBytes % 8 != 0) GranuleOutBytes *= 2;
    GranuleWidth = CalculateLKKT(GranuleInBytes / f.InPixelSize, GranuleOutBytes / f.OutPixelSize);
    GranuleInBytes = GranuleWidth * f.InPixelSize / 8;
    GranuleOutBytes = GranuleWidth * f.OutPixelSize / 8;
}

// The measure is the size of a regular block; the smallest wins, and of equal ones the
// first found, which has the most columns.
void MultiThreadTaskVariables::SearchBlockLayout() {
    const std::int32_t Hg = Width / GranuleWidth;
    const std::int32_t Vg = Height / ExecutionSize;
    std::int64_t best = static_cast<std::int64_t>(Width) * Height + 1;
    std::int32_t chosen = TaskCount;
    for (std::int32_t c = TaskCount; c >= 1; --c) {
        const std::int32_t r = TaskCount / c;
        const std::int64_t m = static_cast<std::int64_t>(Vg / r) * (Hg / c);
        if (m < best) {
            best = m;
            chosen = c;
        }
    }
    ColumnCount = chosen;
    RowCount = TaskCount / ColumnCount;
}

// Box mode measures a regular block's pixel area plus the strips it costs. A layout
// whose strips leave no room for a block (zero or negative extent) is no layout at all
// and is skipped; when none is left, the grid is one block over the whole image.
void MultiThreadTaskVariables::SearchBoxLayout() {
    const std::int64_t G = GranuleWidth;
    const std::int64_t E = ExecutionSize;
    const std::int64_t Hg = Width / GranuleWidth;
    const std::int64_t S = (E + G - 1) / G;
    std::int64_t best = static_cast<std::int64_t>(Width) * Height + 1;
    std::int32_t chosen = 0;
    for (std::int32_t c = TaskCount; c >= 1; --c) {
        const std::int32_t r = TaskCount / c;
        const std::int64_t Sc = (c - 1) * S;
        const std::int64_t Sr = (r - 1) * E;
        const std::int64_t blockGranules = (Hg - Sc) / c;
        const std::int64_t blockRows = (Height - Sr) / r;
        if (blockGranules < 1 || blockRows < 1) continue;
        const std::int64_t m = blockGranules * blockRows * G + Sc + Sr;
        if (m < best) {
            best = m;
            chosen = c;
        }
    }
    hasBoxLayout_ = chosen != 0;
    ColumnCount = hasBoxLayout_ ? chosen : 1;
    RowCount = hasBoxLayout_ ? TaskCount / ColumnCount : 1;
}

void MultiThreadTaskVariables::InitBlockGeometry() {
    const std::int32_t Hg = Width / GranuleWidth;
    const std::int32_t Vg = Height / ExecutionSize;
    BlockWidth = (Hg / ColumnCount) * GranuleWidth;
    BlockHeight = (Vg / RowCount) * ExecutionSize;
    BlockWidthInBytes = (BlockWidth / GranuleWidth) * GranuleInBytes;
    BlockWidthOutBytes = (BlockWidth / GranuleWidth) * GranuleOutBytes;

    TaskRecords = Allocate<filtersettings>(CheckedProduct({RowCount, ColumnCount}));
    ColumnStarts = Allocate<std::int32_t>(static_cast<std::int64_t>(ColumnCount) + 1);
    RowStarts = Allocate<std::int32_t>(static_cast<std::int64_t>(RowCount) + 1);
    for (std::int32_t j = 0; j < ColumnCount; ++j) ColumnStarts[j] = j * BlockWidth;
    ColumnStarts[ColumnCount] = Width;
    for (std::int32_t i = 0; i < RowCount; ++i) RowStarts[i] = i * BlockHeight;
    RowStarts[RowCount] = Height;
}

void MultiThreadTaskVariables::InitBoxGeometry() {
    const filtersettings& f = *Settings;
    const std::int32_t Hg = Width / GranuleWidth;
    const std::int32_t S = static_cast<std::int32_t>((static_cast<std::int64_t>(ExecutionSize) + GranuleWidth - 1) /
                                                     GranuleWidth);
    BlockWidth = ((Hg - (ColumnCount - 1) * S) / ColumnCount) * GranuleWidth;
    BlockWidthInBytes = (BlockWidth / GranuleWidth) * GranuleInBytes;
    BlockWidthOutBytes = (BlockWidth / GranuleWidth) * GranuleOutBytes;
    BlockHeight = (Height - (RowCount - 1) * ExecutionSize) / RowCount;
    StripWidth = S * GranuleWidth;
    StripHeight = ExecutionSize;
    StripWidthBytes = S * GranuleOutBytes;
    ColumnStripStride = (ColumnCount - 1) * StripWidthBytes;

    TaskRecords = Allocate<filtersettings>(CheckedProduct({RowCount, ColumnCount}));
    ColumnStripBuffer = Allocate<std::uint8_t>(CheckedProduct({ColumnStripStride, Height}));
    RowStripBuffer = Allocate<std::uint8_t>(CheckedProduct({RowCount - 1, OutStride, ExecutionSize}));
    RowStripStarts = Allocate<std::int32_t>(RowCount);
    ColumnStripStarts = Allocate<std::int32_t>(ColumnCount);
    RowStripOffsets = Allocate<std::intptr_t>(RowCount);
    ColumnStripOffsets = Allocate<std::int32_t>(ColumnCount);
    RowStarts = Allocate<std::int32_t>(RowCount);
    ColumnStarts = Allocate<std::int32_t>(ColumnCount);
    RowOffsets = Allocate<std::intptr_t>(RowCount);
    ColumnOffsets = Allocate<std::int32_t>(ColumnCount);

    ColumnStripStarts[ColumnCount - 1] = Width;
    RowStripStarts[RowCount - 1] = Height;
    for (std::int32_t j = 0; j < ColumnCount - 1; ++j) {
        ColumnStripStarts[j] = (j + 1) * BlockWidth + j * StripWidth;
        ColumnStripOffsets[j] = ColumnStripStarts[j] * f.OutPixelSize / 8;
    }
    for (std::int32_t i = 0; i < RowCount - 1; ++i) {
        RowStripStarts[i] = (i + 1) * BlockHeight + i * StripHeight;
        RowStripOffsets[i] = static_cast<std::intptr_t>(RowStripStarts[i]) * OutStride;
    }
    for (std::int32_t j = 0; j < ColumnCount; ++j) {
        ColumnStarts[j] = j * (BlockWidth + StripWidth);
        ColumnOffsets[j] = ColumnStarts[j] * f.OutPixelSize / 8;
    }
    for (std::int32_t i = 0; i < RowCount; ++i) {
        RowStarts[i] = i * (BlockHeight + StripHeight);
        RowOffsets[i] = static_cast<std::intptr_t>(RowStarts[i]) * OutStride;
    }
}

void MultiThreadTaskVariables::Init_BlockMatrixTasks() {
    if (BoxFiltering) return;
    for (std::int32_t i = 0; i < RowCount; ++i) {
        for (std::int32_t j = 0; j < ColumnCount; ++j) {
            const std::int32_t k = i * ColumnCount + j;
            filtersettings& task = TaskRecords[k];
            task = *Settings;
            task.OutData += static_cast<std::intptr_t>(OutStride) * (static_cast<std::intptr_t>(BlockHeight) * i) +
                            static_cast<std::intptr_t>(j) * BlockWidthOutBytes;
            task.TaskIndex = k;
        }
    }
}

void MultiThreadTaskVariables::Init_BoxRowTasks() {
    if (!BoxFiltering) return;
    const std::intptr_t stripBytes = static_cast<std::intptr_t>(OutStride) * StripHeight;
    for (std::int32_t i = 0; i < RowCount - 1; ++i) {
        filtersettings& task = TaskRecords[i];
        task = *Settings;
        task.OutData = reinterpret_cast<std::intptr_t>(RowStripBuffer.data()) + i * stripBytes;
        task.TaskIndex = i;
    }
}

void MultiThreadTaskVariables::Init_BoxColumnTasks() {
    if (!BoxFiltering) return;
    for (std::int32_t j = 0; j < ColumnCount - 1; ++j) {
        filtersettings& task = TaskRecords[RowCount + j];
        task = *Settings;
        task.OutData = reinterpret_cast<std::intptr_t>(ColumnStripBuffer.data()) +
                       static_cast<std::intptr_t>(j) * StripWidthBytes;
        task.OutStride = ColumnStripStride;
        task.TaskIndex = j;
    }
}

void MultiThreadTaskVariables::Init_BoxMatrixTasks() {
    if (!BoxFiltering) return;
    for (std::int32_t i = 0; i < RowCount; ++i) {
        for (std::int32_t j = 0; j < ColumnCount; ++j) {
            const std::int32_t k = i * ColumnCount + j;
            filtersettings& task = TaskRecords[k];
            task = *Settings;
            task.OutData += ColumnOffsets[j] + RowOffsets[i];
            task.TaskIndex = k;
        }
    }
}

void MultiThreadTaskVariables::LoadBoxStrips() {
    if (!BoxFiltering) return;
    const auto* out = reinterpret_cast<const std::uint8_t*>(Settings->OutData);
    const std::size_t stripBytes = static_cast<std::size_t>(OutStride) * StripHeight;
    for (std::int32_t i = 0; i < RowCount - 1; ++i)
        std::memcpy(RowStripBuffer.data() + i * stripBytes,
                    out + static_cast<std::intptr_t>(RowStripStarts[i]) * OutStride, stripBytes);
    for (std::int32_t j = 0; j < ColumnCount - 1; ++j)
        for (std::int32_t y = 0; y < Height; ++y)
            std::memcpy(ColumnStripBuffer.data() + static_cast<std::size_t>(y) * ColumnStripStride +
                            static_cast<std::size_t>(j) * StripWidthBytes,
                        out + static_cast<std::intptr_t>(y) * OutStride + ColumnStripOffsets[j],
                        static_cast<std::size_t>(StripWidthBytes));
}

// The column strips go in after the row strips, so where the two cross, the column
// strip's result stays.
void MultiThreadTaskVariables::FinalizeBoxFilter() {
    if (!BoxFiltering) return;
    auto* out = reinterpret_cast<std::uint8_t*>(Settings->OutData);
    const std::size_t stripBytes = static_cast<std::size_t>(OutStride) * StripHeight;
    for (std::int32_t i = 0; i < RowCount - 1; ++i)
        std::memcpy(out + static_cast<std::intptr_t>(RowStripStarts[i]) * OutStride,
                    RowStripBuffer.data() + i * stripBytes, stripBytes);
    for (std::int32_t j = 0; j < ColumnCount - 1; ++j)
        for (std::int32_t y = 0; y < Height; ++y)
            std::memcpy(out + static_cast<std::intptr_t>(y) * OutStride + ColumnStripOffsets[j],
                        ColumnStripBuffer.data() + static_cast<std::size_t>(y) * ColumnStripStride +
                            static_cast<std::size_t>(j) * StripWidthBytes,
                        static_cast<std::size_t>(StripWidthBytes));
}

}  // namespace FilterSpace
