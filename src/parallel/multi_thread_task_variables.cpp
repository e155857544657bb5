/*
 * Cuts an image into a grid of at most TaskCount blocks and prepares the settings record each task
 * runs with. The constructor checks the settings, then fixes the granule, searches for a layout
 * and lays out the geometry, each step dividing by what the one before it set. The Init_ task
 * methods all write into the same TaskRecords array, so the box strips must have finished before
 * the block tasks are prepared. In box mode LoadBoxStrips comes before the strip tasks, whose
 * results it would otherwise overwrite, and FinalizeBoxFilter comes last.
 */
#include "parallel/multi_thread_task_variables.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace FilterSpace {

namespace {

// Sizes come from signed 32-bit geometry. A negative size, or one whose byte count does
// not fit in memory, fails here instead of wrapping round to a small buffer.
std::int64_t CheckedProduct(std::initializer_list<std::int64_t> factors) {
    // A zero factor is valid and gives an empty buffer, as with the strips of a one-column grid.
    // The sign is tested per factor because two negative ones would multiply to a plausible
    // positive size.
    std::int64_t product = 1;
    for (std::int64_t f : factors) {
        if (f < 0 || __builtin_mul_overflow(product, f, &product))
            throw std::length_error("partition size out of range");
    }
    return product;
}

// A size worked out in 64 bits, stored in a 32-bit field: beyond it, the partition fails
// instead of wrapping.
std::int32_t Narrow(std::int64_t v) {
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        throw std::length_error("partition size out of range");
    return static_cast<std::int32_t>(v);
}

// The elements are value-initialised, so buffers start as zeros and offset entries that are not
// filled in later stay 0. The sign test comes first because the casts to unsigned would turn a
// negative count into a huge one.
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
    // Pixel sizes and the execution granule divide and multiply the geometry below.
    if (f->InPixelSize < 1 || f->OutPixelSize < 1)
        throw std::invalid_argument("a partition needs pixel sizes of at least one bit");
    if (f->ExecutionSize < 1) throw std::invalid_argument("a partition needs an execution size of at least 1");
    if (f->Width < 1 || f->Height < 1) throw std::invalid_argument("a partition needs an image of at least one pixel");
    // Block offsets and strip copies reach as far into a row as its pixels do.
    const auto rowBytes = [f](std::int32_t bits) { return (static_cast<std::int64_t>(f->Width) * bits + 7) / 8; };
    // The absolute value lets a negative stride through, as in an image stored bottom row first.
    // Row lengths round up to whole bytes: 3 pixels of 1 bit need (3 + 7) / 8 = 1 byte.
    if (std::llabs(f->InStride) < rowBytes(f->InPixelSize) || std::llabs(f->OutStride) < rowBytes(f->OutPixelSize))
        throw std::invalid_argument("a partition needs rows at least as long as their pixels");
    // 640 x 480 pixels give 307200 / 10000 = 30, so 8 processors get 8 tasks and 64 get 30. An
    // image below 10000 pixels gives 0, which is raised to one task.
    const std::int64_t byArea = static_cast<std::int64_t>(f->Width) * f->Height / kPixelsPerTask;
    TaskCount = static_cast<std::int32_t>(std::max<std::int64_t>(1, std::min<std::int64_t>(processors, byArea)));
    Width = f->Width;
    Height = f->Height;
    OutStride = f->OutStride;
    InData = f->InData;
    // Must stay last: it reads Width, Height, OutStride and TaskCount from the members set above.
    Init_Filter();
}

// Steps the smaller running multiple up until both meet: 4 and 6 go 4/6, 8/6, 8/12, 12/12. Both
// arguments must be positive, since adding zero would never close the gap.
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
    // Comes first in both modes, because the layout searches divide by GranuleWidth.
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
    // take care of the neighbourhood, so only bytes count. Worked out in 64 bits: the
    // record may hold any execution and pixel size.
    const std::int64_t units = BoxFiltering ? 1 : ExecutionSize;
    // Doubling reaches a multiple of 8 in at most three steps. In block mode with an ExecutionSize
    // of 3 and 1-bit input, 3 bits become 6, 12, then 24.
    std::int64_t inBits = units * f.InPixelSize;
    std::int64_t outBits = units * f.OutPixelSize;
    while (inBits % 8 != 0) inBits *= 2;
    while (outBits % 8 != 0) outBits *= 2;
    // Both quotients are whole, as each bit count is a multiple of its pixel size. With 1-bit
    // input, 8-bit output and 3 units they are 24 and 3, so the granule is 24 pixels: 3 bytes in,
    // 24 bytes out.
    const std::int64_t width = std::lcm(inBits / f.InPixelSize, outBits / f.OutPixelSize);
    GranuleWidth = Narrow(width);
    GranuleInBytes = Narrow(width * f.InPixelSize / 8);
    GranuleOutBytes = Narrow(width * f.OutPixelSize / 8);
    // Every byte width below is at most a row's.
    Narrow((static_cast<std::int64_t>(Width) + width) * std::max(f.InPixelSize, f.OutPixelSize) / 8);
}

// The measure is the size of a regular block; the smallest wins, and of equal ones the
// first found, which has the most columns.
void MultiThreadTaskVariables::SearchBlockLayout() {
    const std::int32_t Hg = Width / GranuleWidth;
    const std::int32_t Vg = Height / ExecutionSize;
    // One more than the whole image's area, so the first candidate is accepted whatever it
    // measures.
    std::int64_t best = static_cast<std::int64_t>(Width) * Height + 1;
    std::int32_t chosen = TaskCount;
    for (std::int32_t c = TaskCount; c >= 1; --c) {
        // Rounds down, so a grid may hold fewer blocks than TaskCount: 7 tasks in 4 columns leave
        // 1 row, which makes 4 blocks.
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
    // Strip width in granules, rounded up so that a strip is never narrower than ExecutionSize: 20
    // pixels at a granule of 8 take 27 / 8 = 3 granules.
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
        // For 200 x 200 pixels, 4 tasks, G = 1 and E = 5, four columns measure 46 * 200 + 15 =
        // 9215 and two by two measures 97 * 97 + 10 = 9419. One column of four rows also gives
        // 9215, but the strict comparison keeps the four columns found first.
        const std::int64_t m = blockGranules * blockRows * G + Sc + Sr;
        if (m < best) {
            best = m;
            chosen = c;
        }
    }
    ColumnCount = chosen != 0 ? chosen : 1;
    RowCount = chosen != 0 ? TaskCount / ColumnCount : 1;
}

void MultiThreadTaskVariables::InitBlockGeometry() {
    const std::int32_t Hg = Width / GranuleWidth;
    const std::int32_t Vg = Height / ExecutionSize;
    // Rounds down to whole granules and whole execution units; what is left over falls to the last
    // column and the last row.
    BlockWidth = (Hg / ColumnCount) * GranuleWidth;
    BlockHeight = (Vg / RowCount) * ExecutionSize;
    BlockWidthInBytes = Narrow(static_cast<std::int64_t>(BlockWidth / GranuleWidth) * GranuleInBytes);
    BlockWidthOutBytes = Narrow(static_cast<std::int64_t>(BlockWidth / GranuleWidth) * GranuleOutBytes);

    TaskRecords = Allocate<filtersettings>(CheckedProduct({RowCount, ColumnCount}));
    ColumnStarts = Allocate<std::int32_t>(static_cast<std::int64_t>(ColumnCount) + 1);
    RowStarts = Allocate<std::int32_t>(static_cast<std::int64_t>(RowCount) + 1);
    // Block j spans entry j to entry j + 1, hence the extra entry. A width of 103 with a granule
    // of 8 and 4 columns gives starts 0, 24, 48, 72 and the end 103, so the last block is 31
    // pixels wide.
    for (std::int32_t j = 0; j < ColumnCount; ++j) ColumnStarts[j] = j * BlockWidth;
    ColumnStarts[ColumnCount] = Width;
    for (std::int32_t i = 0; i < RowCount; ++i) RowStarts[i] = i * BlockHeight;
    RowStarts[RowCount] = Height;
}

void MultiThreadTaskVariables::InitBoxGeometry() {
    const filtersettings& f = *Settings;
    const std::int64_t G = GranuleWidth;
    const std::int64_t E = ExecutionSize;
    const std::int64_t Hg = Width / GranuleWidth;
    const std::int64_t S = (E + G - 1) / G;
    BlockWidth = Narrow(((Hg - (ColumnCount - 1) * S) / ColumnCount) * G);
    BlockWidthInBytes = Narrow(static_cast<std::int64_t>(BlockWidth / GranuleWidth) * GranuleInBytes);
    BlockWidthOutBytes = Narrow(static_cast<std::int64_t>(BlockWidth / GranuleWidth) * GranuleOutBytes);
    BlockHeight = Narrow((Height - (RowCount - 1) * E) / RowCount);
    StripWidth = Narrow(S * G);
    StripHeight = ExecutionSize;
    StripWidthBytes = Narrow(S * GranuleOutBytes);
    // The column strips lie side by side in one buffer, so a buffer row is as long as all of them
    // together, and 0 bytes with a single column.
    ColumnStripStride = Narrow(static_cast<std::int64_t>(ColumnCount - 1) * StripWidthBytes);

    TaskRecords = Allocate<filtersettings>(CheckedProduct({RowCount, ColumnCount}));
    ColumnStripBuffer = Allocate<std::uint8_t>(CheckedProduct({ColumnStripStride, Height}));
    // Row strips keep the image's full stride, padding included. A negative OutStride is refused
    // here even with one row, so the unsigned strip sizes computed later cannot wrap.
    RowStripBuffer = Allocate<std::uint8_t>(CheckedProduct({RowCount - 1, OutStride, ExecutionSize}));
    RowStripStarts = Allocate<std::int32_t>(RowCount);
    ColumnStripStarts = Allocate<std::int32_t>(ColumnCount);
    RowStripOffsets = Allocate<std::intptr_t>(RowCount);
    ColumnStripOffsets = Allocate<std::int32_t>(ColumnCount);
    RowStarts = Allocate<std::int32_t>(RowCount);
    ColumnStarts = Allocate<std::int32_t>(ColumnCount);
    RowOffsets = Allocate<std::intptr_t>(RowCount);
    ColumnOffsets = Allocate<std::int32_t>(ColumnCount);

    // The last column and row have no strip after them; the image edge stands in, so that every
    // block ends where its entry here says.
    ColumnStripStarts[ColumnCount - 1] = Width;
    RowStripStarts[RowCount - 1] = Height;
    for (std::int32_t j = 0; j < ColumnCount - 1; ++j) {
        // With a width of 200, blocks of 46 and strips of 5, the strips start at 46, 97 and 148
        // and the blocks at 0, 51, 102 and 153. The last block runs to 200 and is 47 wide.
        ColumnStripStarts[j] = Narrow(static_cast<std::int64_t>(j + 1) * BlockWidth + static_cast<std::int64_t>(j) * StripWidth);
        // The division is exact: a strip starts on a whole granule, and a granule fills whole
        // output bytes.
        ColumnStripOffsets[j] = Narrow(static_cast<std::int64_t>(ColumnStripStarts[j]) * f.OutPixelSize / 8);
    }
    for (std::int32_t i = 0; i < RowCount - 1; ++i) {
        RowStripStarts[i] = Narrow(static_cast<std::int64_t>(i + 1) * BlockHeight + static_cast<std::int64_t>(i) * StripHeight);
        RowStripOffsets[i] = static_cast<std::intptr_t>(RowStripStarts[i]) * OutStride;
    }
    for (std::int32_t j = 0; j < ColumnCount; ++j) {
        ColumnStarts[j] = Narrow(static_cast<std::int64_t>(j) * (static_cast<std::int64_t>(BlockWidth) + StripWidth));
        ColumnOffsets[j] = Narrow(static_cast<std::int64_t>(ColumnStarts[j]) * f.OutPixelSize / 8);
    }
    for (std::int32_t i = 0; i < RowCount; ++i) {
        RowStarts[i] = Narrow(static_cast<std::int64_t>(i) * (static_cast<std::int64_t>(BlockHeight) + StripHeight));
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
            // Only the output address moves to the block's first byte; InData still points at the
            // whole image. The arithmetic is signed and address-wide, so a negative OutStride
            // steps backwards.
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
        // Each task writes into its own slice of the buffer, with the image's stride left as it is
        // because the buffer rows are equally long.
        task.OutData = reinterpret_cast<std::intptr_t>(RowStripBuffer.data()) + i * stripBytes;
        task.TaskIndex = i;
    }
}

void MultiThreadTaskVariables::Init_BoxColumnTasks() {
    if (!BoxFiltering) return;
    for (std::int32_t j = 0; j < ColumnCount - 1; ++j) {
        // Starts after the row tasks' records so that both sets can be live together: a grid of 3
        // rows and 4 columns uses records 0 to 1 for rows and 3 to 5 for columns. The highest
        // index, RowCount + ColumnCount - 2, always fits in the RowCount * ColumnCount records.
        filtersettings& task = TaskRecords[RowCount + j];
        task = *Settings;
        task.OutData = reinterpret_cast<std::intptr_t>(ColumnStripBuffer.data()) +
                       static_cast<std::intptr_t>(j) * StripWidthBytes;
        // The strips are packed without the rest of the image row, so the image's stride would
        // step past the next buffer row.
        task.OutStride = ColumnStripStride;
        task.TaskIndex = j;
    }
}

void MultiThreadTaskVariables::Init_BoxMatrixTasks() {
    if (!BoxFiltering) return;
    for (std::int32_t i = 0; i < RowCount; ++i) {
        for (std::int32_t j = 0; j < ColumnCount; ++j) {
            const std::int32_t k = i * ColumnCount + j;
            // Overwrites the records of the row and column tasks, so no strip worker may still be
            // using one.
            filtersettings& task = TaskRecords[k];
            task = *Settings;
            // These offsets already skip the strips between blocks, unlike the plain multiples of
            // the block size used in block mode.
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
    // A column strip is only a part of each image row, so it is copied row by row. Where strips
    // cross, both buffers receive the same image bytes.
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
    // Writes back whole strips, including bytes no kernel touched. Without an earlier
    // LoadBoxStrips those would be the zeros the buffer was created with.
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
