// Block execution: one worker per block of the grid, joined before the call returns.
#include <gtest/gtest.h>

#include <ostream>
#include <atomic>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "filter/image_filter.h"
#include "image_fixture.h"
#include "kernel/filter_core.h"
#include "parallel/parallel_execution.h"
#include "platform/host_variable.h"
#include "recording_kernel.h"
#include "support/host_tree.h"

namespace FilterSpace {
namespace {

using testing::Image;
using testing::KernelCall;
using testing::RecordingKernel;

// Checks how an image is cut into blocks and run on worker threads, how progress and the kill flag
// pass between host and workers, and how refusals and errors come back. A typical test builds a
// filtersettings record, gives it to RunBlockExecution with a kernel, and looks at what is left
// once the call has returned. Geometry makes records with invented addresses for kernels that
// record or throw, while RecordFor ties a record to real images for FilterCore. RecordingKernel is
// driven through static functions, so Reset has to come before each run whose calls are counted.
// The later tests call UpdateFilterStatus alone and feed both executors records they must refuse.
constexpr std::intptr_t kOutBase = 0x100000;

// Describes tightly packed rows of three one-byte channels: a width of 1000 gives a stride of
// 3000. InData and OutData are plain numbers with no memory behind them, so a record from here
// must not reach a kernel that reads or writes pixels.
filtersettings Geometry(std::int32_t width, std::int32_t height, std::int32_t enabled = 1) {
    filtersettings f;
    f.Width = width;
    f.Height = height;
    f.InStride = f.OutStride = width * 3;
    f.InChannelCount = f.OutChannelCount = 3;
    f.InPixelSize = f.OutPixelSize = 24;
    f.InData = 0x900000;
    f.OutData = kOutBase;
    f.Enabled = enabled;
    return f;
}

// One image size and processor count, with the kernel calls expected from it. An empty block has
// no entry, and the blocks after it keep their own task index.
struct WorkerCase {
    std::string name;
    std::int32_t width, height, enabled, processors;
    // x, y, w, h, task index, OutData offset; all on workers with the updater, or one
    // direct call on the calling thread without it.
    std::vector<std::vector<std::int64_t>> calls;
    bool direct;
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name in failure
// messages, where it would otherwise dump the raw bytes of the struct.
void PrintTo(const WorkerCase& c, std::ostream* os) { *os << c.name; }

class BlockWorkers : public ::testing::TestWithParam<WorkerCase> {};

// Compares each recorded call with its row in the table. The output address is checked as a
// distance from kOutBase, because each block gets an OutData already moved to its own first pixel.
TEST_P(BlockWorkers, EachNonEmptyBlockGetsOneWorker) {
    const WorkerCase& c = GetParam();
    filtersettings run = Geometry(c.width, c.height, c.enabled);
    RecordingKernel::Reset(true);
    EXPECT_TRUE(RunBlockExecution(&run, &RecordingKernel::Kernel, c.processors));
    // Workers may reach the kernel in any order, so the calls are compared in sorted order and not
    // in order of arrival.
    const auto calls = RecordingKernel::SortedCalls();
    // Has to stop the test on a mismatch, since the loop indexes c.calls by the position of the
    // recorded call.
    ASSERT_EQ(calls.size(), c.calls.size());
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        const KernelCall& k = calls[i];
        EXPECT_EQ((std::vector<std::int64_t>{k.x, k.y, k.w, k.h, k.taskIndex, k.outData - kOutBase}), c.calls[i]);
        EXPECT_EQ(k.withUpdater, !c.direct);
        EXPECT_EQ(k.onCallingThread, c.direct);
    }
}

// Offsets are y * stride + x * 3. In ThreeRows 800 / 3 gives 266 rows a block, the last takes the
// remaining 268, and block 1 starts at 266 * 3000 = 798000. In NarrowImageOnlyLastColumn 3 / 4
// gives width 0 for the first three columns, so only task 3 runs, with all 3 pixels.
// FlatImageOnlyLastRow is a grid of two by two whose upper blocks have height 0, which leaves
// tasks 2 and 3. The direct case has 99 * 101 = 9999 pixels, one under the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, BlockWorkers,
    ::testing::Values(
        WorkerCase{"FourColumns",
                   1000,
                   800,
                   1,
                   4,
                   {{0, 0, 250, 800, 0, 0},
                    {250, 0, 250, 800, 1, 750},
                    {500, 0, 250, 800, 2, 1500},
                    {750, 0, 250, 800, 3, 2250}},
                   false},
        WorkerCase{"ThreeRows",
                   1000,
                   800,
                   1,
                   3,
                   {{0, 0, 1000, 266, 0, 0}, {0, 266, 1000, 266, 1, 798000}, {0, 532, 1000, 268, 2, 1596000}},
                   false},
        WorkerCase{"OneTaskStillOnAWorker", 100, 150, 1, 4, {{0, 0, 100, 150, 0, 0}}, false},
        // Empty blocks start no worker: handed on, the kernel would read their size as
        // reaching to the image edge and write the pixels of the last block again.
        WorkerCase{"NarrowImageOnlyLastColumn", 3, 100000, 1, 4, {{0, 0, 3, 100000, 3, 0}}, false},
        WorkerCase{"FlatImageOnlyLastRow",
                   100000,
                   1,
                   1,
                   4,
                   {{0, 0, 50000, 1, 2, 0}, {50000, 0, 50000, 1, 3, 150000}},
                   false},
        WorkerCase{"UnderTenThousandPixelsDirect", 99, 101, 1, 4, {{0, 0, 99, 101, 0, 0}}, true},
        WorkerCase{"NotEnabledDirect", 1000, 800, 0, 4, {{0, 0, 1000, 800, 0, 0}}, true}),
    [](const auto& info) { return info.param.name; });

TEST(BlockExecution, ResultIsFalseWhenAnyKernelRefused) {
    // Refusals depend on the record alone, so a refused parallel run did nothing at all;
    // reporting it as success would hide that from the host.
    filtersettings run = Geometry(1000, 800);
    // Makes the recording kernel answer false while it still records its calls.
    RecordingKernel::Reset(false);
    EXPECT_FALSE(RunBlockExecution(&run, &RecordingKernel::Kernel, 4));
    // All four blocks were still started: one refusal does not keep the other workers from being
    // called.
    EXPECT_EQ(RecordingKernel::SortedCalls().size(), 4u);

    // With 9999 pixels the kernel is called directly, so this covers the refusal on the path
    // without workers.
    filtersettings small = Geometry(99, 101);
    RecordingKernel::Reset(false);
    EXPECT_FALSE(RunBlockExecution(&small, &RecordingKernel::Kernel, 4));
}

// 400 * 100 = 40000 pixels is enough for the parallel path, so the refusal comes from the real
// kernel inside the workers. The output must stay as it was, because a refusal has to come before
// the first pixel is written.
TEST(BlockExecution, RealKernelRefusingMismatchedChannelsFails) {
    Image in(400, 100), out(400, 100);
    filtersettings run = testing::RecordFor(in, out, 200, 500, 500);
    run.OutChannelCount = 4;
    const auto before = out.pixels;
    EXPECT_FALSE(RunBlockExecution(&run, &FilterCore, 4));
    EXPECT_EQ(out.pixels, before);
}

// The paddings are passed on to Image for the input and the output. With inPlace the output image
// is not used by the run, so outPadding has no effect on it.
struct SameBytesCase {
    std::string name;
    std::int32_t width, height, inPadding, outPadding, processors;
    bool mask, inPlace;
};
void PrintTo(const SameBytesCase& c, std::ostream* os) { *os << c.name; }

class BlockSameBytes : public ::testing::TestWithParam<SameBytesCase> {};

// Every pixel is computed from its own input alone, so the grid must not show in the result.
TEST_P(BlockSameBytes, AsOneThread) {
    const SameBytesCase& c = GetParam();
    Image in(c.width, c.height, c.inPadding);
    testing::FillRandom(in, 11);
    // The output starts with random bytes, and both runs get a copy of the same ones. Pixels that
    // the mask leaves out therefore match only if neither run touched them.
    Image out(c.width, c.height, c.outPadding);
    testing::FillRandom(out, 12);
    std::vector<std::uint8_t> mask;
    if (c.mask) mask = testing::RandomMask(c.width, c.height, 13);

    // In place, each run gets its own copy of the input as its output.
    Image singleIn = in, singleOut = c.inPlace ? in : out;
    // Each run needs its own images: in place, the first run would otherwise change the input of
    // the second.
    Image manyIn = in, manyOut = c.inPlace ? in : out;
    filtersettings single = testing::RecordFor(singleIn, c.inPlace ? singleIn : singleOut, 250, 700, 400);
    filtersettings many = testing::RecordFor(manyIn, c.inPlace ? manyIn : manyOut, 250, 700, 400);
    if (c.mask) single.MaskData = many.MaskData = reinterpret_cast<std::intptr_t>(mask.data());

    // The reference result: one call on this thread without an updater. Width and height 0 mean up
    // to the image edge, so this covers the whole image.
    ASSERT_TRUE(FilterCore(&single, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(RunBlockExecution(&many, &FilterCore, c.processors));
    if (c.inPlace)
        EXPECT_TRUE(singleIn.pixels == manyIn.pixels);
    else
        EXPECT_TRUE(singleOut.pixels == manyOut.pixels);
    // The run changed something, so the comparison is not between two untouched copies.
    EXPECT_FALSE((c.inPlace ? manyIn.pixels : manyOut.pixels) == (c.inPlace ? in.pixels : out.pixels));
}

// The cases mix strides, masks and in-place runs with images too narrow or too flat for every
// block to get pixels. A block that starts at a wrong input, mask or output position shows up as a
// byte difference.
INSTANTIATE_TEST_SUITE_P(Cases, BlockSameBytes,
                         ::testing::Values(SameBytesCase{"OneTask", 101, 100, 0, 0, 4, false, false},
                                           SameBytesCase{"OddStrides", 1000, 80, 1, 5, 4, false, false},
                                           SameBytesCase{"MaskSevenTasks", 317, 211, 3, 0, 7, true, false},
                                           SameBytesCase{"InPlaceEight", 640, 480, 0, 0, 8, false, true},
                                           SameBytesCase{"MaskInPlaceThree", 257, 129, 7, 3, 3, true, true},
                                           SameBytesCase{"Narrow", 3, 40000, 2, 1, 4, false, false},
                                           SameBytesCase{"FlatWithMask", 40000, 1, 0, 0, 4, true, false},
                                           SameBytesCase{"SixteenTasks", 499, 401, 2, 2, 16, false, false}),
                         [](const auto& info) { return info.param.name; });

// Several workers add to one host counter, and the sum must come out at 1000 * 300 = 300000 for
// each processor count. An addition lost between two workers, or pixels left pending at the end,
// would make it smaller.
TEST(BlockExecution, ProgressCounterExactAtTheEnd) {
    // Blocks of at most 10000 pixels a row always wait for the updater, so none is lost.
    for (std::int32_t processors : {2, 4, 7}) {
        SCOPED_TRACE(processors);
        Image in(1000, 300), out(1000, 300);
        std::int32_t progress = 0;
        filtersettings run = testing::RecordFor(in, out, 90, 500, 500);
        run.ProcessingPtr = reinterpret_cast<std::intptr_t>(&progress);
        ASSERT_TRUE(RunBlockExecution(&run, &FilterCore, processors));
        // A plain read is enough here, because the workers have been joined before
        // RunBlockExecution returned.
        EXPECT_EQ(progress, 300000);
    }
}

// Goes through the public entry point twice with the same input and settings, first with enabled 0
// and then with enabled 1, and expects the same bytes.
TEST(BlockExecution, ExecuteFilterEnabledGivesSameBytesAndFinishesCounters) {
    Image in(700, 300, 2);
    testing::FillRandom(in, 21);
    Image single(700, 300, 1), parallel(700, 300, 1);
    testing::FillRandom(single, 22);
    // Copied after the random fill, so that bytes neither run writes are equal as well.
    parallel = single;

    testing::HostVariables singleVariables, parallelVariables;
    testing::HostTreeOptions options;
    options.input = &in;
    options.hue = 10;
    options.saturation = 800;
    options.value = 600;

    // The options object is used for both runs. Output, variables and enabled must all be replaced
    // before the second tree is built, or the runs would share a buffer or counters.
    options.output = &single;
    options.variables = &singleVariables;
    options.enabled = 0;
    ASSERT_TRUE(ImageFilter::ExecuteFilter(testing::Marshal(*testing::MakeHostTree(options)).data()));

    options.output = &parallel;
    options.variables = &parallelVariables;
    options.enabled = 1;
    auto tree = testing::MakeHostTree(options);
    // Has to be set before Marshal, which produces the data that ExecuteFilter is given.
    tree->XmlSetChildValueByName(u"Pallix!ExecutionSize", 4);
    ASSERT_TRUE(ImageFilter::ExecuteFilter(testing::Marshal(*tree).data()));

    EXPECT_TRUE(single.pixels == parallel.pixels);
    // These counters belong to the enabled run alone; both must reach 700 * 300 = 210000, and the
    // kill flag must not have been raised by the filter itself.
    EXPECT_EQ(parallelVariables.total, 700 * 300);
    EXPECT_EQ(parallelVariables.progress, 700 * 300);
    EXPECT_EQ(parallelVariables.kill, 0);
}

// Value 0 makes every processed pixel black, so rows still holding 0xFF were never written.
struct KillFixture {
    Image in, out;
    std::int32_t progress = 0;
    std::int32_t kill = 0;
    // Holds the addresses of this object's own progress and kill members, so a fixture must stay
    // where it was built: the record in a copy would still point at the original's counters.
    filtersettings run;

    KillFixture(std::int32_t width, std::int32_t height) : in(width, height), out(width, height) {
        // Gives the input varied bytes, so black output comes from the processing and not from a
        // black input.
        for (std::size_t i = 0; i < in.pixels.size(); ++i) in.pixels[i] = static_cast<std::uint8_t>(i * 13 + i / 7);
        std::memset(out.pixels.data(), 0xFF, out.pixels.size());
        run = testing::RecordFor(in, out, 0, 1000, 0);
        run.ProcessingPtr = reinterpret_cast<std::intptr_t>(&progress);
        run.KillSignal = reinterpret_cast<std::intptr_t>(&kill);
    }

    // Mixed covers a row that is partly written, or that holds any byte other than 0 and 0xFF.
    enum class Row { Written, Untouched, Mixed };
    // Looks only at the w pixels from x0 on, so neighbouring column blocks can be judged
    // separately. The width must be positive: with no bytes to look at, the row would count as
    // Written.
    Row RowState(std::int32_t x0, std::int32_t w, std::int32_t y) {
        bool black = true, white = true;
        for (std::int32_t i = 0; i < w * 3; ++i) {
            const std::uint8_t b = out.at(x0, y)[i];
            black = black && b == 0;
            white = white && b == 0xFF;
        }
        return black ? Row::Written : white ? Row::Untouched : Row::Mixed;
    }

    // Rows written from the top of the column block, or -1 when they are no prefix.
    std::int32_t WrittenPrefix(std::int32_t x0, std::int32_t w) {
        std::int32_t written = 0;
        while (written < out.height && RowState(x0, w, written) == Row::Written) ++written;
        // Every row after the first unwritten one must still be 0xFF. A gap followed by more
        // written rows, or a row half done, gives -1, which no expected count matches.
        for (std::int32_t y = written; y < out.height; ++y)
            if (RowState(x0, w, y) != Row::Untouched) return -1;
        return written;
    }
};

// The flag is looked at after a row and not before it, so each of the four blocks of 100 columns
// still writes its first row. That makes 4 * 100 = 400 pixels of progress, and the stopped run
// still returns true.
TEST(BlockExecution, KillFlagSetBeforehandLeavesOneRowPerBlock) {
    KillFixture f(400, 100);
    f.kill = 1;
    ASSERT_TRUE(RunBlockExecution(&f.run, &FilterCore, 4));
    for (std::int32_t block = 0; block < 4; ++block) EXPECT_EQ(f.WrittenPrefix(block * 100, 100), 1) << block;
    EXPECT_EQ(f.progress, 400);
}

// Each worker runs the first rows of its block, waits there until the host has raised
// the kill flag, and goes on with the rest: the flag arrives while every worker is inside
// its block, however fast the rows go.
constexpr std::int32_t kRowsBeforeKill = 25;
// Counts workers that have finished their first rows. It is shared by the kernel below, which is a
// plain function pointer and can carry no state of its own, and the host thread of the test.
std::atomic<std::int32_t> workersAtKillPoint{0};

// Splits one block into two FilterCore calls with a wait between them. It needs a KillSignal
// address and blocks higher than kRowsBeforeKill: with no rows left, the second call would pass
// height 0, which means up to the image edge.
bool KernelThatWaitsForTheKill(filtersettings* f, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                               Semaphore* updater) {
    if (!FilterCore(f, x, y, w, kRowsBeforeKill, updater)) return false;
    // Counted only after the first rows are complete, so the host cannot raise the flag while they
    // are still running and cut them short.
    workersAtKillPoint.fetch_add(1);
    while (LoadHostVariable(f->KillSignal) == 0) std::this_thread::yield();
    // Works on a copy so that the caller's record keeps its OutData. The input position follows
    // from x and y, but OutData points at the block's own first pixel, so it has to be moved by
    // hand: with rows of 3072 bytes, 25 * 3072 = 76800 bytes. Without this the second call would
    // write over the first rows.
    filtersettings rest = *f;
    rest.OutData += static_cast<std::intptr_t>(kRowsBeforeKill) * f->OutStride;
    return FilterCore(&rest, x, y + kRowsBeforeKill, w, h - kRowsBeforeKill, updater);
}

TEST(BlockExecution, KillFlagFromAnotherThreadStopsEveryWorkerAfterItsRow) {
    constexpr std::int32_t kWidth = 1024, kHeight = 4000, kBlocks = 4;
    KillFixture f(kWidth, kHeight);
    // The counter outlives the test, so a repeated run would otherwise start at 4 and raise the
    // flag too early.
    workersAtKillPoint = 0;
    // Plays the host. It must run beside RunBlockExecution, which does not return until the
    // workers end, and they wait for this flag.
    std::thread host([&] {
        // The deadline only keeps a partition of fewer workers from hanging the test; the
        // row counts below then fail.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (workersAtKillPoint.load() < kBlocks && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
        StoreHostVariable(f.run.KillSignal, 1);
    });
    const bool result = RunBlockExecution(&f.run, &KernelThatWaitsForTheKill, kBlocks);
    // Joined before the assertion, because ASSERT_TRUE returns from the test on failure and
    // destroying a thread that is still joinable ends the program.
    host.join();
    ASSERT_TRUE(result);

    std::int64_t rows = 0;
    for (std::int32_t block = 0; block < kBlocks; ++block) {
        // Blocks are columns of 1024 / 4 = 256 pixels, so block 1 is checked from x = 256.
        const std::int32_t written = f.WrittenPrefix(block * kWidth / kBlocks, kWidth / kBlocks);
        EXPECT_GE(written, 1) << block;
        EXPECT_LT(written, kHeight) << block;
        // Once the flag is up a worker finishes one more row, and no other.
        EXPECT_EQ(written, kRowsBeforeKill + 1) << block;
        // With 26 rows in each of four blocks the sum is 104, and the progress expected below is
        // 104 * 256 = 26624.
        rows += written;
    }
    // Every finished row was reported, and nothing else.
    EXPECT_EQ(f.progress, rows * (kWidth / kBlocks));
}

// Set by the slowest worker as its last act, to show whether the call waited for it.
std::atomic<bool> slowWorkerFinished{false};

// Staggers the blocks by task index: block 2 throws at once, block 1 after about 30 ms, and block
// 3 ends normally after about 80 ms. Start order and time order of the errors therefore differ.
bool ThrowingKernel(filtersettings* f, std::int32_t, std::int32_t, std::int32_t, std::int32_t, Semaphore*) {
    switch (f->TaskIndex) {
        case 1:
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            throw std::runtime_error("block 1");
        case 2:
            throw std::runtime_error("block 2");
        case 3:
            std::this_thread::sleep_for(std::chrono::milliseconds(80));
            slowWorkerFinished = true;
            return true;
        default:
            return true;
    }
}

TEST(BlockExecution, KernelErrorIsRaisedAfterEveryWorkerEnded) {
    filtersettings run = Geometry(1000, 800);
    slowWorkerFinished = false;
    // The error is thrown on a worker thread and has to arrive here with its type and text intact.
    try {
        RunBlockExecution(&run, &ThrowingKernel, 4);
        FAIL() << "no error raised";
    } catch (const std::runtime_error& e) {
        // The first worker's error in start order, though another was raised earlier.
        EXPECT_STREQ(e.what(), "block 1");
    }
    // Block 3 sleeps longer than block 1, so an error passed on as soon as block 1 threw would
    // find this flag still false.
    EXPECT_TRUE(slowWorkerFinished.load());
}

// ---- progress report ---------------------------------------------------------------------

struct StatusFixture {
    // Starts at 7 and not 0, so that a report which overwrites the host's counter instead of
    // adding to it is noticed.
    std::int32_t progress = 7;
    filtersettings f;
    StatusFixture() { f.ProcessingPtr = reinterpret_cast<std::intptr_t>(&progress); }
};

// With nowhere to report to, pixels are neither dropped nor written: 300 with an updater and 20000
// without add up to 20300 pending.
TEST(UpdateFilterStatus, WithoutHostCounterPixelsStayPending) {
    StatusFixture s;
    s.f.ProcessingPtr = 0;
    Semaphore updater(1, 1);
    ImageFilterBase::UpdateFilterStatus(&s.f, 300, &updater);
    ImageFilterBase::UpdateFilterStatus(&s.f, 20000, nullptr);
    EXPECT_EQ(s.f.PendingPixels, 20300);
    EXPECT_EQ(s.progress, 7);
}

// Without an updater there is no other worker to wait for, so size does not matter: 7 + 300 = 307,
// then 307 + 50000 = 50307, with nothing left pending.
TEST(UpdateFilterStatus, WithoutUpdaterEveryCallMovesAllPending) {
    StatusFixture s;
    ImageFilterBase::UpdateFilterStatus(&s.f, 300, nullptr);
    EXPECT_EQ(s.progress, 307);
    ImageFilterBase::UpdateFilterStatus(&s.f, 50000, nullptr);
    EXPECT_EQ(s.progress, 50307);
    EXPECT_EQ(s.f.PendingPixels, 0);
}

TEST(UpdateFilterStatus, FreeUpdaterTakesLargeReportAndIsReleased) {
    StatusFixture s;
    Semaphore updater(1, 1);
    // One pixel above the threshold of 10000, and the updater is free, so the report goes through
    // at once: 7 + 10001 = 10008.
    ImageFilterBase::UpdateFilterStatus(&s.f, 10001, &updater);
    EXPECT_EQ(s.progress, 10008);
    EXPECT_EQ(s.f.PendingPixels, 0);
    // Taking the semaphore with no waiting time succeeds only if the report gave it back.
    EXPECT_TRUE(updater.WaitFor(0));
}

// Above the threshold a report waits for a limited time only. If the updater stays taken, the
// pixels are kept in PendingPixels and go out with a later call, so a busy counter delays the
// report but loses nothing.
TEST(UpdateFilterStatus, HeldUpdaterDefersLargeReportToTheNextCall) {
    StatusFixture s;
    Semaphore updater(1, 1);
    updater.Wait();  // another party holds the counter
    const auto start = std::chrono::steady_clock::now();
    ImageFilterBase::UpdateFilterStatus(&s.f, 10001, &updater);
    // A lower bound only: the call must have waited a little before giving up. An upper bound
    // would depend on the load of the machine.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(5));
    EXPECT_EQ(s.f.PendingPixels, 10001);
    EXPECT_EQ(s.progress, 7);

    updater.Release();
    ImageFilterBase::UpdateFilterStatus(&s.f, 5, &updater);
    // The second call moves the deferred 10001 and its own 5 together.
    EXPECT_EQ(s.progress, 7 + 10006);
    EXPECT_EQ(s.f.PendingPixels, 0);
}

// At exactly 10000 pixels the call waits for as long as it takes, unlike the 10001 above, which
// gives up and defers.
TEST(UpdateFilterStatus, ReportAtThresholdWaitsForTheUpdater) {
    StatusFixture s;
    Semaphore updater(1, 1);
    updater.Wait();
    std::atomic<bool> released{false};
    std::thread holder([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        // Set before Release, so that a caller which got the semaphore from this thread is sure to
        // see true.
        released = true;
        updater.Release();
    });
    ImageFilterBase::UpdateFilterStatus(&s.f, 10000, &updater);
    // Still false here would mean the report returned without waiting for the holder.
    EXPECT_TRUE(released.load());
    holder.join();
    EXPECT_EQ(s.progress, 10007);
    EXPECT_EQ(s.f.PendingPixels, 0);
}

}  // namespace
}  // namespace FilterSpace

namespace FilterSpace {
namespace {

// Records no boundary would pass, handed to the executors directly: each is refused by
// an error before any worker starts, never by a division by zero or a wrapped size.
TEST(ExecutorRefusals, RecordsThatCannotBePartitioned) {
    // One bad record for each case. The strides default to 1000 * 3 = 3000, which fits the
    // geometry used below, so a case that names no stride fails for its other values alone.
    struct Case {
        const char* what;
        std::int32_t inBits, outBits, executionSize;
        bool box;
        std::int32_t inStride = 3000, outStride = 3000;
    } cases[] = {
        {"input rows shorter than their pixels", 24, 24, 1, false, 168, 3000},
        {"output Stride 0, box", 24, 24, 3, true, 3000, 0},
        {"output rows shorter than their pixels, box", 24, 24, 3, true, 3000, 2},
        {"PixelSize 0, block", 0, 24, 1, false},
        {"PixelSize 0, box", 24, 0, 3, true},
        {"negative PixelSize", -8, 24, 1, false},
        {"PixelSize INT32_MAX", INT32_MAX, 24, 1, false},
        {"PixelSize 345281684", 345281684, 345281684, 1, false},
        {"ExecutionSize 0, block", 24, 24, 0, false},
        {"ExecutionSize INT32_MAX, block", 24, 24, INT32_MAX, false},
        {"ExecutionSize INT32_MAX, box", 24, 24, INT32_MAX, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts from a sound record of 1000 by 800 and then overwrites the fields under test, so
        // the values in the case are the only reason for a refusal.
        filtersettings run = Geometry(1000, 800);
        run.InPixelSize = c.inBits;
        run.OutPixelSize = c.outBits;
        run.ExecutionSize = c.executionSize;
        run.InStride = c.inStride;
        run.OutStride = c.outStride;
        RecordingKernel::Reset(true);
        if (c.box)
            EXPECT_ANY_THROW(RunBoxExecution(&run, &RecordingKernel::Kernel, 4));
        else
            EXPECT_ANY_THROW(RunBlockExecution(&run, &RecordingKernel::Kernel, 4));
        // The error must come before any kernel call, on a worker or on this thread; an executor
        // that throws halfway through would leave some blocks written.
        EXPECT_TRUE(RecordingKernel::SortedCalls().empty());
    }
}

}  // namespace
}  // namespace FilterSpace
