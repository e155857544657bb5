// The grid of blocks that a run is cut into, worked out for a processor count given by
// the test, not the machine's.
#include <gtest/gtest.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "parallel/multi_thread_task_variables.h"

namespace FilterSpace {
namespace {

// The tests only compare addresses worked out from this number; they do not read or write through
// it.
constexpr std::intptr_t kOutBase = 0x100000;

// Strides are rounded up to whole bytes, with no further padding: 1000 pixels take 125 bytes at 1
// bit, 1500 at 12 bits and 3000 at 24 bits.
filtersettings RunRecord(std::int32_t width, std::int32_t height, std::int32_t inBits, std::int32_t outBits,
                   std::int32_t executionSize) {
    filtersettings f;
    f.Width = width;
    f.Height = height;
    f.InPixelSize = inBits;
    f.OutPixelSize = outBits;
    f.InStride = (width * inBits + 7) / 8;
    f.OutStride = (width * outBits + 7) / 8;
    f.InChannelCount = f.OutChannelCount = 3;
    f.InData = 0x900000;
    f.OutData = kOutBase;
    f.ExecutionSize = executionSize;
    f.Enabled = 1;
    // Recognisable values, so that ExpectCopyOfRun notices a task record that was not copied from
    // the run's.
    f.Hue = 33;
    f.ProcessingPtr = 0x1234;
    return f;
}

// Every field but OutData, OutStride and TaskIndex must come from the run's record.
void ExpectCopyOfRun(const filtersettings& task, const filtersettings& run) {
    EXPECT_EQ(task.Width, run.Width);
    EXPECT_EQ(task.Height, run.Height);
    EXPECT_EQ(task.InStride, run.InStride);
    EXPECT_EQ(task.InChannelCount, run.InChannelCount);
    EXPECT_EQ(task.OutChannelCount, run.OutChannelCount);
    EXPECT_EQ(task.InPixelSize, run.InPixelSize);
    EXPECT_EQ(task.OutPixelSize, run.OutPixelSize);
    EXPECT_EQ(task.MaskData, run.MaskData);
    EXPECT_EQ(task.InData, run.InData);
    EXPECT_EQ(task.ProcessingPtr, run.ProcessingPtr);
    EXPECT_EQ(task.ProcessingSize, run.ProcessingSize);
    EXPECT_EQ(task.Enabled, run.Enabled);
    EXPECT_EQ(task.KillSignal, run.KillSignal);
    EXPECT_EQ(task.ExecutionSize, run.ExecutionSize);
    EXPECT_EQ(task.PendingPixels, run.PendingPixels);
    EXPECT_EQ(task.Hue, run.Hue);
    EXPECT_EQ(task.Saturation, run.Saturation);
    EXPECT_EQ(task.Value, run.Value);
}

// The first six numbers are the input, the rest the grid expected from it. The start lists have
// one entry more than there are blocks: the last entry is the image's own width or height, so
// block k runs from entry k to entry k + 1.
struct BlockCase {
    std::string name;
    std::int32_t width, height, inBits, outBits, executionSize, processors;
    std::int32_t columns, rows, granule, blockWidth, blockHeight;
    std::vector<std::int32_t> columnStarts, rowStarts;
};
void PrintTo(const BlockCase& c, std::ostream* os) { *os << c.name; }

class BlockPartition : public ::testing::TestWithParam<BlockCase> {};

TEST_P(BlockPartition, GridMatchesWorkedExample) {
    const BlockCase& c = GetParam();
    filtersettings run = RunRecord(c.width, c.height, c.inBits, c.outBits, c.executionSize);
    // The false asks for plain blocks without strips; the BoxPartition tests pass true.
    MultiThreadTaskVariables p(&run, false, c.processors);
    EXPECT_EQ(p.ColumnCount, c.columns);
    EXPECT_EQ(p.RowCount, c.rows);
    EXPECT_EQ(p.GranuleWidth, c.granule);
    EXPECT_EQ(p.BlockWidth, c.blockWidth);
    EXPECT_EQ(p.BlockHeight, c.blockHeight);
    EXPECT_EQ(p.ColumnStarts, c.columnStarts);
    EXPECT_EQ(p.RowStarts, c.rowStarts);
    EXPECT_EQ(p.TaskRecords.size(), static_cast<std::size_t>(c.columns * c.rows));
    // Byte widths are counted in whole granules. For 12-bit input with a block of 246 pixels and a
    // granule of 6, that is 41 granules of 9 bytes, or 369 bytes.
    EXPECT_EQ(p.BlockWidthInBytes, c.blockWidth / c.granule * (c.granule * c.inBits / 8));
    EXPECT_EQ(p.BlockWidthOutBytes, c.blockWidth / c.granule * (c.granule * c.outBits / 8));
    // Plain blocks write straight into the output, so no strip memory may be set aside.
    EXPECT_TRUE(p.RowStripBuffer.empty());
    EXPECT_TRUE(p.ColumnStripBuffer.empty());
}

// Block sizes are rounded down and the last block takes what is left: 800 rows in three give 266,
// 266 and 268. Columns are also cut to whole granules, so at 1 bit 250 pixels become 248, which is
// 31 full bytes, and the last column gets 256. If there are more columns than pixels, as with 3
// pixels in four columns, the block width is 0 and the last column holds the whole image.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockPartition,
    ::testing::Values(
        BlockCase{"OneTaskAnyProcessors", 100, 150, 24, 24, 1, 8, 1, 1, 1, 100, 150, {0, 100}, {0, 150}},
        BlockCase{"OneProcessor", 1000, 800, 24, 24, 1, 1, 1, 1, 1, 1000, 800, {0, 1000}, {0, 800}},
        BlockCase{"ThreeProcessorsGoToRows", 1000, 800, 24, 24, 1, 3, 1, 3, 1, 1000, 266, {0, 1000},
                  {0, 266, 532, 800}},
        BlockCase{"FourProcessorsTieGoesToColumns", 1000, 800, 24, 24, 1, 4, 4, 1, 1, 250, 800,
                  {0, 250, 500, 750, 1000}, {0, 800}},
        BlockCase{"SixProcessorsLastColumnWider", 1000, 800, 24, 24, 1, 6, 6, 1, 1, 166, 800,
                  {0, 166, 332, 498, 664, 830, 1000}, {0, 800}},
        BlockCase{"EightProcessors", 1000, 800, 24, 24, 1, 8, 8, 1, 1, 125, 800,
                  {0, 125, 250, 375, 500, 625, 750, 875, 1000}, {0, 800}},
        BlockCase{"OneBitGranuleIsEightPixels", 1000, 800, 1, 1, 1, 4, 4, 1, 8, 248, 800,
                  {0, 248, 496, 744, 1000}, {0, 800}},
        BlockCase{"TwelveBitInWithExecutionSizeThree", 1000, 800, 12, 24, 3, 4, 4, 1, 6, 246, 798,
                  {0, 246, 492, 738, 1000}, {0, 800}},
        BlockCase{"NarrowImageHasEmptyColumns", 3, 100000, 24, 24, 1, 4, 4, 1, 1, 0, 100000, {0, 0, 0, 0, 3},
                  {0, 100000}},
        BlockCase{"FlatImageHasEmptyRow", 100000, 1, 24, 24, 1, 4, 2, 2, 1, 50000, 0, {0, 50000, 100000},
                  {0, 0, 1}}),
    [](const auto& info) { return info.param.name; });

// Two 12-bit pixels fill whole bytes and the execution size is 3, so the granule is their least
// common multiple, 6 pixels: 6 * 12 / 8 = 9 bytes in and 6 * 24 / 8 = 18 bytes out.
TEST(BlockPartition, GranuleBytesOfTwelveBitInput) {
    filtersettings run = RunRecord(1000, 800, 12, 24, 3);
    MultiThreadTaskVariables p(&run, false, 4);
    EXPECT_EQ(p.GranuleInBytes, 9);
    EXPECT_EQ(p.GranuleOutBytes, 18);
    EXPECT_EQ(p.TaskCount, 4);
    EXPECT_EQ(p.ExecutionSize, 3);
}

// Four processors give columns, 250 pixels or 750 bytes apart; three give rows, 266 rows of 3000
// bytes apart.
TEST(BlockPartition, TaskRecordsPointAtTheirBlocks) {
    struct Case {
        std::int32_t processors;
        std::vector<std::intptr_t> offsets;
    };
    for (const Case& c : {Case{4, {0, 750, 1500, 2250}}, Case{3, {0, 3000 * 266, 3000 * 532}}}) {
        SCOPED_TRACE(c.processors);
        filtersettings run = RunRecord(1000, 800, 24, 24, 1);
        MultiThreadTaskVariables p(&run, false, c.processors);
        // The constructor works out the grid; this call is what points the records at their
        // blocks.
        p.Init_BlockMatrixTasks();
        ASSERT_EQ(p.TaskRecords.size(), c.offsets.size());
        for (std::size_t k = 0; k < c.offsets.size(); ++k) {
            EXPECT_EQ(p.TaskRecords[k].OutData, kOutBase + c.offsets[k]);
            EXPECT_EQ(p.TaskRecords[k].TaskIndex, static_cast<std::int32_t>(k));
            // Blocks lie inside the full image, so they step by its row length and not by their
            // own width.
            EXPECT_EQ(p.TaskRecords[k].OutStride, run.OutStride);
            ExpectCopyOfRun(p.TaskRecords[k], run);
        }
    }
}

// 4 and 6 share a factor, so a plain product would give 24 instead of 12. Equal numbers and a 1
// must not enlarge the result.
TEST(CalculateLKKT, LeastCommonMultiple) {
    EXPECT_EQ(MultiThreadTaskVariables::CalculateLKKT(4, 6), 12);
    EXPECT_EQ(MultiThreadTaskVariables::CalculateLKKT(6, 3), 6);
    EXPECT_EQ(MultiThreadTaskVariables::CalculateLKKT(1, 1), 1);
    EXPECT_EQ(MultiThreadTaskVariables::CalculateLKKT(7, 7), 7);
    EXPECT_EQ(MultiThreadTaskVariables::CalculateLKKT(1, 8), 8);
}

// Three strips of 5 rows lie between four blocks: (800 - 15) / 4 = 196. Each block starts 196 + 5
// = 201 rows after the one before, and the last one runs on to row 800.
TEST(BoxPartition, OneColumnOfFourBlocks) {
    filtersettings run = RunRecord(1000, 800, 24, 24, 5);
    MultiThreadTaskVariables p(&run, true, 4);
    EXPECT_TRUE(p.HasBoxLayout());
    EXPECT_EQ(p.ColumnCount, 1);
    EXPECT_EQ(p.RowCount, 4);
    EXPECT_EQ(p.GranuleWidth, 1);
    EXPECT_EQ(p.BlockWidth, 1000);
    EXPECT_EQ(p.BlockHeight, 196);
    EXPECT_EQ(p.StripHeight, 5);
    EXPECT_EQ(p.StripWidth, 5);
    EXPECT_EQ(p.RowStarts, (std::vector<std::int32_t>{0, 201, 402, 603}));
    // There are four entries for three strips. The last is the image's height, which gives the end
    // of the last block.
    EXPECT_EQ(p.RowStripStarts, (std::vector<std::int32_t>{196, 397, 598, 800}));
    EXPECT_EQ(p.RowOffsets, (std::vector<std::intptr_t>{0, 201 * 3000, 402 * 3000, 603 * 3000}));
    // Offsets are in bytes from the start of the output: strip 0 begins at row 196, each row being
    // 3000 bytes.
    EXPECT_EQ(p.RowStripOffsets[0], 196 * 3000);
    EXPECT_EQ(p.RowStripOffsets[2], 598 * 3000);
    EXPECT_EQ(p.ColumnStarts, (std::vector<std::int32_t>{0}));
    EXPECT_EQ(p.ColumnStripStarts, (std::vector<std::int32_t>{1000}));
    // Three strips of 5 full rows, 45000 bytes. A single column has no neighbour, so there is no
    // column strip buffer.
    EXPECT_EQ(p.RowStripBuffer.size(), 3u * 5 * 3000);
    EXPECT_TRUE(p.ColumnStripBuffer.empty());

    // The strip tasks and the block tasks use the same TaskRecords. The strips have to be finished
    // before Init_BoxMatrixTasks overwrites their addresses.
    p.Init_BoxRowTasks();
    const auto strips = reinterpret_cast<std::intptr_t>(p.RowStripBuffer.data());
    for (std::int32_t i = 0; i < 3; ++i) {
        // The strips are stacked without gaps, 5 * 3000 bytes each.
        EXPECT_EQ(p.TaskRecords[i].OutData, strips + 15000 * i);
        EXPECT_EQ(p.TaskRecords[i].OutStride, 3000);
        EXPECT_EQ(p.TaskRecords[i].TaskIndex, i);
        ExpectCopyOfRun(p.TaskRecords[i], run);
    }
    p.Init_BoxMatrixTasks();
    for (std::int32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(p.TaskRecords[i].OutData, kOutBase + p.RowStarts[i] * 3000);
        EXPECT_EQ(p.TaskRecords[i].TaskIndex, i);
    }
}

// The strip width of 5 is rounded up to 6 so that it holds whole 2-pixel granules. The blocks
// share 1000 - 3 * 6 = 982 columns: 245 each, cut to 244.
TEST(BoxPartition, FourColumnsOfTwelveBitInput) {
    filtersettings run = RunRecord(1000, 800, 12, 24, 5);
    MultiThreadTaskVariables p(&run, true, 4);
    EXPECT_EQ(p.ColumnCount, 4);
    EXPECT_EQ(p.RowCount, 1);
    EXPECT_EQ(p.GranuleWidth, 2);
    EXPECT_EQ(p.StripWidth, 6);
    EXPECT_EQ(p.StripWidthBytes, 18);
    EXPECT_EQ(p.ColumnStripStride, 54);
    EXPECT_EQ(p.BlockWidth, 244);
    EXPECT_EQ(p.BlockHeight, 800);
    // As with rows, the last entry is the image's width and not a strip.
    EXPECT_EQ(p.ColumnStripStarts, (std::vector<std::int32_t>{244, 494, 744, 1000}));
    EXPECT_EQ(p.ColumnStarts, (std::vector<std::int32_t>{0, 250, 500, 750}));
    EXPECT_EQ(p.ColumnOffsets, (std::vector<std::int32_t>{0, 750, 1500, 2250}));
    // Only three strips exist, so only three offsets are compared. The first is 244 * 3 = 732.
    EXPECT_EQ((std::vector<std::int32_t>(p.ColumnStripOffsets.begin(), p.ColumnStripOffsets.begin() + 3)),
              (std::vector<std::int32_t>{732, 1482, 2232}));
    // The strips lie side by side, so one buffer row holds all three, 3 * 18 bytes, and there is a
    // row for each of the 800 image rows.
    EXPECT_EQ(p.ColumnStripBuffer.size(), 54u * 800);
    EXPECT_TRUE(p.RowStripBuffer.empty());

    p.Init_BoxColumnTasks();
    const auto strips = reinterpret_cast<std::intptr_t>(p.ColumnStripBuffer.data());
    for (std::int32_t j = 0; j < 3; ++j) {
        // The column tasks are found at records 1 to 3, though their TaskIndex counts from 0.
        const filtersettings& task = p.TaskRecords[1 + j];
        EXPECT_EQ(task.OutData, strips + 18 * j);
        EXPECT_EQ(task.OutStride, 54);
        EXPECT_EQ(task.TaskIndex, j);
        ExpectCopyOfRun(task, run);
    }
    p.Init_BoxMatrixTasks();
    for (std::int32_t j = 0; j < 4; ++j) EXPECT_EQ(p.TaskRecords[j].OutData, kOutBase + 750 * j);
}

// One column of four blocks would leave blocks of no rows between the strips (and has
// the smallest measure); the search passes over it to the 2 x 2 grid.
TEST(BoxPartition, SkipsLayoutsWithEmptyBlocks) {
    // With four rows the three strips would take 48 of the 50 rows, and the 2 left over give 2 / 4
    // = 0 rows a block. In the 2 x 2 grid one strip each way leaves (50 - 16) / 2 = 17 rows and
    // (800 - 16) / 2 = 392 columns.
    filtersettings run = RunRecord(800, 50, 12, 24, 16);
    MultiThreadTaskVariables p(&run, true, 4);
    EXPECT_TRUE(p.HasBoxLayout());
    EXPECT_EQ(p.ColumnCount, 2);
    EXPECT_EQ(p.RowCount, 2);
    EXPECT_EQ(p.BlockWidth, 392);
    EXPECT_EQ(p.BlockHeight, 17);
    EXPECT_EQ(p.StripWidth, 16);
    EXPECT_EQ(p.RowStarts, (std::vector<std::int32_t>{0, 33}));
    EXPECT_EQ(p.ColumnStarts, (std::vector<std::int32_t>{0, 408}));
    EXPECT_EQ(p.RowStripStarts, (std::vector<std::int32_t>{17, 50}));
    EXPECT_EQ(p.ColumnStripStarts, (std::vector<std::int32_t>{392, 800}));
}

// Two blocks need one strip between them, and 3000 does not fit into 100 columns or 200 rows. The
// grid falls back to a single block, whose ends are still filled in.
TEST(BoxPartition, StripsWiderThanTheImageLeaveOneBlock) {
    filtersettings run = RunRecord(100, 200, 24, 24, 3000);
    MultiThreadTaskVariables p(&run, true, 2);
    EXPECT_FALSE(p.HasBoxLayout());
    EXPECT_EQ(p.ColumnCount, 1);
    EXPECT_EQ(p.RowCount, 1);
    EXPECT_EQ(p.ColumnStripStarts, (std::vector<std::int32_t>{100}));
    EXPECT_EQ(p.RowStripStarts, (std::vector<std::int32_t>{200}));
}

TEST(BoxPartition, StripBufferSizeThatCannotBeAllocatedFails) {
    // A negative row length would otherwise wrap round to some small buffer.
    filtersettings run = RunRecord(1000, 800, 24, 24, 5);
    // Three strips of 5 rows come to -45000 bytes, which as an unsigned size is far more than a
    // vector can hold.
    run.OutStride = -3000;
    EXPECT_THROW(MultiThreadTaskVariables(&run, true, 4), std::length_error);
}

}  // namespace
}  // namespace FilterSpace
