// Box execution: row strips, then column strips, then blocks, then the strips copied in.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "filter_base/image_filter_base.h"
#include "image_fixture.h"
#include "kernel/filter_core.h"
#include "parallel/parallel_execution.h"
#include "recording_kernel.h"

namespace FilterSpace {
namespace {

using testing::Image;
using testing::KernelCall;
using testing::RecordingKernel;

// The strips are copied into the output at the end, so it has to be real memory.
struct BoxRun {
    // The record below keeps the address of these bytes, so the vector must not be resized, and a
    // copied BoxRun would still point at the first one's buffer.
    std::vector<std::uint8_t> out;
    filtersettings f;

    // The input stride is rounded up to whole bytes: 1000 pixels of 12 bits take 1500. The output
    // is fixed at 3 bytes a pixel without padding, so 1000 pixels take 3000.
    BoxRun(std::int32_t width, std::int32_t height, std::int32_t inBits, std::int32_t executionSize,
           std::int32_t enabled = 1)
        : out(static_cast<std::size_t>(width) * 3 * height) {
        f.Width = width;
        f.Height = height;
        f.InStride = (width * inBits + 7) / 8;
        f.OutStride = width * 3;
        f.InChannelCount = f.OutChannelCount = 3;
        f.InPixelSize = inBits;
        f.OutPixelSize = 24;
        // A made-up address. The recording and marking kernels do not read the input, so a BoxRun
        // must not be given to a kernel that does.
        f.InData = 0x900000;
        f.OutData = base();
        f.ExecutionSize = executionSize;
        f.Enabled = enabled;
    }
    std::intptr_t base() { return reinterpret_cast<std::intptr_t>(out.data()); }
};

// Turns each call into {x, y, w, h} and drops the other fields, so that a whole layout can be
// compared with one literal.
std::vector<std::vector<std::int32_t>> Rectangles(const std::vector<KernelCall>& calls) {
    std::vector<std::vector<std::int32_t>> r;
    for (const KernelCall& k : calls) r.push_back({k.x, k.y, k.w, k.h});
    return r;
}

// Three strips of 5 rows leave 785 rows for four blocks: 196 each, and the odd row goes to the
// last block, which gets 197. The calls are sorted by y first, so blocks sit at the even indices
// and strips at the odd ones.
TEST(BoxExecution, RowStripsThenBlocks) {
    BoxRun run(1000, 800, 24, 5);
    RecordingKernel::Reset(true);
    ASSERT_TRUE(RunBoxExecution(&run.f, &RecordingKernel::Kernel, 4));
    const auto calls = RecordingKernel::SortedCalls();
    EXPECT_EQ(Rectangles(calls), (std::vector<std::vector<std::int32_t>>{{0, 0, 1000, 196},
                                                                        {0, 196, 1000, 5},
                                                                        {0, 201, 1000, 196},
                                                                        {0, 397, 1000, 5},
                                                                        {0, 402, 1000, 196},
                                                                        {0, 598, 1000, 5},
                                                                        {0, 603, 1000, 197}}));
    // In a divided run even the strips go to worker threads, and each task is handed the updater.
    for (const KernelCall& k : calls) {
        EXPECT_TRUE(k.withUpdater);
        EXPECT_FALSE(k.onCallingThread);
    }
    // Blocks write straight into the image, strips into the strip buffer 15000 bytes apart.
    EXPECT_EQ(calls[0].outData, run.base());
    // Row 201 is the first one after block 0 (196 rows) and its strip (5 rows). One output row is
    // 3000 bytes.
    EXPECT_EQ(calls[2].outData, run.base() + 201 * 3000);
    EXPECT_EQ(calls[3].outData - calls[1].outData, 15000);
    EXPECT_EQ(calls[5].outData - calls[3].outData, 15000);
}

// Two 12-bit pixels fill 3 bytes, so strips and blocks must be an even number of pixels wide. The
// strip of 5 becomes 6, and (1000 - 18) / 4 = 245 goes down to 244, which leaves 250 for the last
// block.
TEST(BoxExecution, ColumnStripsThenBlocks) {
    BoxRun run(1000, 800, 12, 5);
    RecordingKernel::Reset(true);
    ASSERT_TRUE(RunBoxExecution(&run.f, &RecordingKernel::Kernel, 4));
    std::vector<KernelCall> strips, blocks;
    // The stride tells the two kinds apart: three strips of 6 pixels lie side by side in their
    // buffer, 3 * 18 = 54 bytes a row, while blocks use the image's 3000.
    for (const KernelCall& k : RecordingKernel::SortedCalls()) (k.outStride == 54 ? strips : blocks).push_back(k);
    EXPECT_EQ(Rectangles(strips),
              (std::vector<std::vector<std::int32_t>>{{244, 0, 6, 800}, {494, 0, 6, 800}, {744, 0, 6, 800}}));
    // One strip is 6 pixels of 3 bytes wide, so its neighbour begins 18 bytes on in the same
    // buffer row.
    EXPECT_EQ(strips[1].outData - strips[0].outData, 18);
    EXPECT_EQ(strips[2].outData - strips[0].outData, 36);
    EXPECT_EQ(Rectangles(blocks), (std::vector<std::vector<std::int32_t>>{
                                      {0, 0, 244, 800}, {250, 0, 244, 800}, {500, 0, 244, 800}, {750, 0, 250, 800}}));
    // A block and the strip after it cover 244 + 6 = 250 columns, or 750 output bytes.
    for (std::int32_t j = 0; j < 4; ++j) EXPECT_EQ(blocks[j].outData, run.base() + 750 * j);
}

// A run that should not be divided, for one of several reasons. Only these five numbers differ
// between the cases; the input is 24-bit in all of them.
struct DirectCase {
    std::string name;
    std::int32_t width, height, executionSize, enabled, processors;
};
void PrintTo(const DirectCase& c, std::ostream* os) { *os << c.name; }

class BoxDirect : public ::testing::TestWithParam<DirectCase> {};

TEST_P(BoxDirect, KernelRunsOnceOnTheCallingThread) {
    const DirectCase& c = GetParam();
    BoxRun run(c.width, c.height, 24, c.executionSize, c.enabled);
    // With a single call the kernel's own answer must come back as the result, so both answers are
    // tried.
    for (bool result : {true, false}) {
        RecordingKernel::Reset(result);
        EXPECT_EQ(RunBoxExecution(&run.f, &RecordingKernel::Kernel, c.processors), result);
        const auto calls = RecordingKernel::SortedCalls();
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(Rectangles(calls)[0], (std::vector<std::int32_t>{0, 0, c.width, c.height}));
        // Nothing runs beside this call, so it gets a null updater.
        EXPECT_FALSE(calls[0].withUpdater);
        EXPECT_TRUE(calls[0].onCallingThread);
        EXPECT_EQ(calls[0].outData, run.base());
    }
}

// 99 x 101 is 9999 pixels, one below the limit in that case's name. 150 x 100 is above it, yet its
// 15000 pixels still make one task although 8 processors are offered.
INSTANTIATE_TEST_SUITE_P(Cases, BoxDirect,
                         ::testing::Values(DirectCase{"UnderTenThousandPixels", 99, 101, 5, 1, 4},
                                           DirectCase{"NotEnabled", 1000, 800, 5, 0, 4},
                                           DirectCase{"OneTask", 150, 100, 5, 1, 8},
                                           // Strips thicker than the image leaves room for blocks.
                                           DirectCase{"NoLayoutFits", 100, 200, 3000, 1, 2}),
                         [](const auto& info) { return info.param.name; });

// Without a neighbourhood there are no strips: the four blocks of 250 columns touch each other.
// The caller's record is used again after the run, so its ExecutionSize must read 0 as before.
TEST(BoxExecution, ExecutionSizeBelowOneRunsBlocksAndIsRestored) {
    BoxRun run(1000, 800, 24, 0);
    RecordingKernel::Reset(true);
    ASSERT_TRUE(RunBoxExecution(&run.f, &RecordingKernel::Kernel, 4));
    EXPECT_EQ(run.f.ExecutionSize, 0);
    EXPECT_EQ(Rectangles(RecordingKernel::SortedCalls()),
              (std::vector<std::vector<std::int32_t>>{
                  {0, 0, 250, 800}, {250, 0, 250, 800}, {500, 0, 250, 800}, {750, 0, 250, 800}}));
}

// Three strips and four blocks make 7 calls. A refused strip does not stop the blocks from
// running; the refusal shows only in the final result.
TEST(BoxExecution, ResultIsFalseWhenAnyKernelRefused) {
    BoxRun run(1000, 800, 24, 5);
    RecordingKernel::Reset(false);
    EXPECT_FALSE(RunBoxExecution(&run.f, &RecordingKernel::Kernel, 4));
    EXPECT_EQ(RecordingKernel::SortedCalls().size(), 7u);
}

// Marks each pixel with the kind of task that wrote it, told apart by its rectangle in the
// 800 x 50 grid of 2 x 2 blocks below.
bool MarkingKernel(filtersettings* f, std::int32_t, std::int32_t, std::int32_t w, std::int32_t h, Semaphore*) {
    // The three sizes that occur are 800 x 16 for a row strip, 16 x 50 for a column strip and 392
    // x 17 for a block. Another grid would need other tests here.
    const std::uint8_t mark = h == 16 && w == 800 ? 'R' : w == 16 && h == 50 ? 'C' : 'B';
    auto* out = reinterpret_cast<std::uint8_t*>(f->OutData);
    // OutData already points at the rectangle's first pixel, so x and y are not added. Stepping by
    // the record's own OutStride lets the same loop fill the image and the narrower strip buffers.
    for (std::int32_t r = 0; r < h; ++r)
        for (std::int32_t i = 0; i < w * 3; ++i) out[static_cast<std::ptrdiff_t>(r) * f->OutStride + i] = mark;
    return true;
}

// Pixel (400, 20) lies in both kinds of strip and must end as 'C', which holds only if the column
// strips are copied in after the row strips.
TEST(BoxExecution, CrossingOfStripsKeepsTheColumnStrip) {
    BoxRun run(800, 50, 12, 16);
    ASSERT_TRUE(RunBoxExecution(&run.f, &MarkingKernel, 4));
    auto pixel = [&](std::int32_t x, std::int32_t y) { return run.out.data() + y * run.f.OutStride + x * 3; };
    // Blocks 392 x 17 at rows 0 and 33 and columns 0 and 408; the strips between them.
    for (std::int32_t y = 0; y < 50; ++y) {
        for (std::int32_t x = 0; x < 800; ++x) {
            const bool inColumnStrip = x >= 392 && x < 408;
            const bool inRowStrip = y >= 17 && y < 33;
            const char expected = inColumnStrip ? 'C' : inRowStrip ? 'R' : 'B';
            // The first and last bytes of the pixel catch a copy that is off by a byte. ASSERT
            // stops at the first wrong pixel instead of reporting up to 40000.
            ASSERT_EQ(pixel(x, y)[0], expected) << x << "," << y;
            ASSERT_EQ(pixel(x, y)[2], expected) << x << "," << y;
        }
    }
}

// declaredInBits goes into the box run's record only; the pixels themselves are the same for both
// runs.
struct BoxBytesCase {
    std::string name;
    std::int32_t width, height, declaredInBits, executionSize, processors, padding;
    bool mask;
};
void PrintTo(const BoxBytesCase& c, std::ostream* os) { *os << c.name; }

class BoxSameBytes : public ::testing::TestWithParam<BoxBytesCase> {};

// The colour kernel reads no neighbours, so strips and blocks together must give exactly
// the one-thread result. Only the input's declared pixel size differs, to shape the grid.
TEST_P(BoxSameBytes, AsOneThread) {
    const BoxBytesCase& c = GetParam();
    Image in(c.width, c.height, c.padding);
    testing::FillRandom(in, 31);
    Image single(c.width, c.height, c.padding);
    testing::FillRandom(single, 32);
    // Both outputs must start with the same random bytes, or padding and masked-out pixels, which
    // no run writes, would differ in the comparison.
    Image many = single;
    std::vector<std::uint8_t> mask;
    if (c.mask) mask = testing::RandomMask(c.width, c.height, 33);

    filtersettings one = testing::RecordFor(in, single, 300, 300, 700);
    filtersettings box = testing::RecordFor(in, many, 300, 300, 700);
    box.InPixelSize = c.declaredInBits;
    box.ExecutionSize = c.executionSize;
    // The records hold only the address, so the mask has to outlive both runs.
    if (c.mask) one.MaskData = box.MaskData = reinterpret_cast<std::intptr_t>(mask.data());

    ASSERT_TRUE(FilterCore(&one, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(RunBoxExecution(&box, &FilterCore, c.processors));
    // Padding and pixels the mask leaves out come back from the strip buffers unchanged.
    EXPECT_TRUE(single.pixels == many.pixels);
}

INSTANTIATE_TEST_SUITE_P(Cases, BoxSameBytes,
                         ::testing::Values(BoxBytesCase{"RowStrips", 1000, 800, 24, 5, 4, 0, false},
                                           BoxBytesCase{"ColumnStrips", 1000, 800, 12, 5, 4, 4, false},
                                           BoxBytesCase{"BothWithMask", 800, 50, 12, 16, 4, 1, true},
                                           BoxBytesCase{"SixTasksOddStride", 601, 299, 24, 3, 6, 3, true}),
                         [](const auto& info) { return info.param.name; });

// ExecuteFilterBox takes no processor count, so only an outcome that does not depend on one can be
// expected here: 9999 pixels give one call.
TEST(BoxExecution, BaseClassUsesTheMachine) {
    // The static service runs a small run directly, whatever the machine has.
    BoxRun run(99, 101, 24, 5);
    RecordingKernel::Reset(true);
    EXPECT_TRUE(ImageFilterBase::ExecuteFilterBox(&run.f, &RecordingKernel::Kernel));
    EXPECT_EQ(RecordingKernel::SortedCalls().size(), 1u);
}

}  // namespace
}  // namespace FilterSpace
