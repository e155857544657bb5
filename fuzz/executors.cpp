// Fuzz target: block and box execution and the partition behind them (src/parallel),
// with fuzzed run records (record_bytes.h).
//
// The record's memory is this target's, sized from the record itself: the input
// |InStride| x Height bytes, the output |OutStride| x Height (none when in place), the mask
// (Width + 7) / 8 x Height, the progress counter and kill flag one integer each; records
// that would take more than 4 MiB are skipped. The kernel is the real one, behind a check
// that every rectangle a worker gets lies inside the image and, in block execution,
// writes where its block is. Afterwards: block execution has run every pixel exactly
// once and box execution at least once; the input is unchanged unless in place, the mask
// always; and for a record with 3-byte pixels that fit their rows, the output is byte for
// byte what one direct kernel run gives. The block and box partitions are also built and
// checked alone, on records the executors would partition.
#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include "fuzz_support.h"
#include "host_memory.h"
#include "kernel/filter_core.h"
#include "parallel/multi_thread_task_variables.h"
#include "parallel/parallel_execution.h"
#include "record_bytes.h"

using namespace FilterSpace;
using namespace FilterSpace::fuzzing;

namespace {

// What the checking kernel saw of one run; workers report under the lock.
struct Coverage {
    std::mutex lock;
    std::vector<std::uint8_t> count;  // per pixel, saturating
    std::int32_t width = 0, height = 0;
    std::intptr_t outData = 0;
    std::int32_t outStride = 0, outPixelSize = 0;
    bool checkPlacement = false;  // block execution: a task writes where its block is
};
Coverage coverage;

bool CheckingKernel(filtersettings* f, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                    Semaphore* updater) {
    // An image without pixels goes to the kernel once, whole, for the kernel to refuse.
    if (coverage.width < 1 || coverage.height < 1) return FilterCore(f, x, y, w, h, updater);
    {
        std::lock_guard held(coverage.lock);
        Check(x >= 0 && y >= 0 && w >= 1 && h >= 1 && static_cast<std::int64_t>(x) + w <= coverage.width &&
                  static_cast<std::int64_t>(y) + h <= coverage.height,
              "a worker got a rectangle outside the image");
        if (coverage.checkPlacement && coverage.outPixelSize % 8 == 0) {
            const std::int64_t expected = static_cast<std::int64_t>(y) * coverage.outStride +
                                          static_cast<std::int64_t>(x) * (coverage.outPixelSize / 8);
            Check(f->OutData - coverage.outData == expected, "a block's output does not start at its place");
        }
        if (!coverage.count.empty())
            for (std::int32_t r = y; r < y + h; ++r)
                for (std::int32_t c = x; c < x + w; ++c) {
                    std::uint8_t& n = coverage.count[static_cast<std::size_t>(r) * coverage.width + c];
                    if (n < 255) ++n;
                }
    }
    return FilterCore(f, x, y, w, h, updater);
}

bool SameRecord(const filtersettings& a, const filtersettings& b) {
    auto fields = [](const filtersettings& f) {
        return std::tuple(f.Width, f.Height, f.InStride, f.OutStride, f.InChannelCount, f.OutChannelCount,
                          f.InPixelSize, f.OutPixelSize, f.MaskData, f.InData, f.OutData, f.ProcessingPtr,
                          f.ProcessingSize, f.Enabled, f.KillSignal, f.ExecutionSize, f.TaskIndex, f.PendingPixels,
                          f.Hue, f.Saturation, f.Value);
    };
    return fields(a) == fields(b);
}

bool Partitioned(const filtersettings& f) {
    return f.Enabled >= 1 && f.Width >= 1 && f.Height >= 1 &&
           static_cast<std::int64_t>(f.Width) * f.Height / 10000 > 0;
}

void CheckStarts(const std::vector<std::int32_t>& starts, std::int32_t count, std::int32_t end, const char* what) {
    Check(starts.size() == static_cast<std::size_t>(count) + 1 && starts.front() == 0 && starts.back() == end, what);
    for (std::size_t i = 1; i < starts.size(); ++i) Check(starts[i - 1] <= starts[i], what);
}

void CheckBlockPartition(filtersettings& f, std::int32_t processors) {
    MultiThreadTaskVariables p(&f, false, processors);
    p.Init_BlockMatrixTasks();
    Check(p.RowCount >= 1 && p.ColumnCount >= 1, "a block partition without blocks");
    CheckStarts(p.ColumnStarts, p.ColumnCount, f.Width, "block columns do not tile the image");
    CheckStarts(p.RowStarts, p.RowCount, f.Height, "block rows do not tile the image");
    Check(p.TaskRecords.size() == static_cast<std::size_t>(p.RowCount) * p.ColumnCount, "one task record per block");
    if (f.OutPixelSize % 8 != 0) return;
    for (std::int32_t i = 0; i < p.RowCount; ++i)
        for (std::int32_t j = 0; j < p.ColumnCount; ++j) {
            const auto& t = p.TaskRecords[static_cast<std::size_t>(i) * p.ColumnCount + j];
            const std::int64_t expected = static_cast<std::int64_t>(p.RowStarts[i]) * f.OutStride +
                                          static_cast<std::int64_t>(p.ColumnStarts[j]) * (f.OutPixelSize / 8);
            Check(t.OutData - f.OutData == expected, "a block's task record does not address its block");
        }
}

// Blocks and strips alternate across and down: block, strip, block, ..., block.
void CheckBoxPartition(filtersettings& f, std::int32_t processors) {
    MultiThreadTaskVariables p(&f, true, processors);
    if (!p.HasBoxLayout()) {
        Check(p.RowCount == 1 && p.ColumnCount == 1, "no box layout, yet more than one block");
        return;
    }
    auto alternate = [](const std::vector<std::int32_t>& starts, const std::vector<std::int32_t>& stripStarts,
                        std::int32_t count, std::int32_t strip, std::int32_t end, const char* what) {
        Check(starts.size() == static_cast<std::size_t>(count) && stripStarts.size() == starts.size(), what);
        Check(starts.front() == 0 && stripStarts.back() == end, what);
        for (std::int32_t k = 0; k < count; ++k) {
            Check(starts[k] < stripStarts[k], what);  // every block has room
            if (k + 1 < count) Check(static_cast<std::int64_t>(stripStarts[k]) + strip == starts[k + 1], what);
        }
    };
    alternate(p.ColumnStarts, p.ColumnStripStarts, p.ColumnCount, p.StripWidth, f.Width,
              "box columns and strips do not alternate across the image");
    alternate(p.RowStarts, p.RowStripStarts, p.RowCount, p.StripHeight, f.Height,
              "box rows and strips do not alternate down the image");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ByteReader reader(data, size);
    const FuzzedRun run = FuzzedRun::Read(reader);
    const int entry = run.entry % 4;
    const std::int32_t processors = 1 + run.processors % 16;
    const bool withMask = run.flags & 1, withProgress = run.flags & 2, killed = run.flags & 4,
               inPlace = run.flags & 8;

    filtersettings f;
    f.Width = run.width;
    f.Height = run.height;
    f.InStride = run.inStride;
    f.OutStride = inPlace ? run.inStride : run.outStride;
    f.InChannelCount = run.inChannels;
    f.OutChannelCount = run.outChannels;
    f.InPixelSize = run.inPixelSize;
    f.OutPixelSize = run.outPixelSize;
    f.Enabled = run.enabled;
    // Block execution documents that it needs at least 1; box execution takes any.
    f.ExecutionSize = entry == 0 || entry == 2 ? std::max(1, run.executionSize) : run.executionSize;
    f.Hue = run.hue;
    f.Saturation = run.saturation;
    f.Value = run.value;

    HostMemory host;
    Block* in = host.Allocate(Block::ImageBytes(f.InStride, f.Height));
    Block* out = inPlace ? in : host.Allocate(Block::ImageBytes(f.OutStride, f.Height));
    Block* mask = withMask && f.Width > 0 ? host.Allocate((static_cast<std::int64_t>(f.Width) + 7) / 8 *
                                                          std::max(0, f.Height))
                                          : nullptr;
    Block* progress = withProgress ? host.Allocate(4) : nullptr;
    Block* kill = killed ? host.Allocate(4) : nullptr;
    if (in == nullptr || out == nullptr || (withMask && f.Width > 0 && mask == nullptr) ||
        (withProgress && progress == nullptr) || (killed && kill == nullptr))
        return 0;
    in->PointAtTopRow(f.InStride, f.Height);
    if (!inPlace) out->PointAtTopRow(f.OutStride, f.Height);
    f.InData = in->address;
    f.OutData = out->address;
    if (mask != nullptr) f.MaskData = mask->address;
    if (progress != nullptr) {
        std::memset(progress->base(), 0, 4);
        f.ProcessingPtr = progress->address;
    }
    if (kill != nullptr) {
        const std::int32_t set = 1;
        std::memcpy(kill->base(), &set, 4);
        f.KillSignal = kill->address;
    }

    const bool sane = f.InChannelCount == 3 && f.OutChannelCount == 3 && f.InPixelSize == 24 &&
                      f.OutPixelSize == 24 && f.Width > 0 && f.Height > 0 &&
                      3 * static_cast<std::int64_t>(f.Width) <= std::llabs(static_cast<std::int64_t>(f.InStride)) &&
                      3 * static_cast<std::int64_t>(f.Width) <= std::llabs(static_cast<std::int64_t>(f.OutStride));

    if (entry >= 2) {
        if (!Partitioned(f) || (entry == 3 && f.ExecutionSize < 1)) return 0;
        try {
            if (entry == 2)
                CheckBlockPartition(f, processors);
            else
                CheckBoxPartition(f, processors);
        } catch (const std::length_error&) {
        } catch (const std::invalid_argument&) {
            // A record no partition can walk (pixel sizes, granule, rows) is refused.
        } catch (const std::bad_alloc&) {
        }
        return 0;
    }

    // The reference: one direct kernel run over copies of the same memory.
    std::vector<std::uint8_t> expected;
    if (sane && !killed) {
        std::vector<std::uint8_t> refIn(in->original), refOut(out->original);
        filtersettings ref = f;
        ref.InData = reinterpret_cast<std::intptr_t>(refIn.data()) + (f.InData - reinterpret_cast<std::intptr_t>(in->base()));
        ref.OutData = inPlace ? ref.InData
                              : reinterpret_cast<std::intptr_t>(refOut.data()) +
                                    (f.OutData - reinterpret_cast<std::intptr_t>(out->base()));
        ref.ProcessingPtr = 0;
        ref.KillSignal = 0;
        FilterCore(&ref, 0, 0, 0, 0, nullptr);
        expected = inPlace ? refIn : refOut;
    }

    {
        std::lock_guard held(coverage.lock);
        coverage.width = f.Width;
        coverage.height = f.Height;
        coverage.outData = f.OutData;
        coverage.outStride = f.OutStride;
        coverage.outPixelSize = f.OutPixelSize;
        coverage.checkPlacement = entry == 0;
        // Counted for images of up to a few million pixels; wider records only run.
        const std::int64_t pixels = static_cast<std::int64_t>(std::max(0, f.Width)) * std::max(0, f.Height);
        coverage.count.assign(pixels <= kMostHostBytes ? static_cast<std::size_t>(pixels) : 0, 0);
    }
    const filtersettings before = f;
    try {
        if (entry == 0)
            RunBlockExecution(&f, &CheckingKernel, processors);
        else
            RunBoxExecution(&f, &CheckingKernel, processors);
    } catch (const std::length_error&) {
        return 0;  // a partition too large for memory is refused, not a fault
    } catch (const std::invalid_argument&) {
        return 0;  // a record no partition can walk is refused
    } catch (const std::bad_alloc&) {
        return 0;
    }
    Check(SameRecord(before, f), "an executor left the caller's record changed");

    if (mask != nullptr) Check(mask->Unchanged(), "an executor wrote to the mask");
    if (!inPlace) Check(in->Unchanged(), "an executor wrote to the input");
    if (!expected.empty())
        Check(std::memcmp(out->base(), expected.data(), expected.size()) == 0,
              entry == 0 ? "block execution differs from one direct run" : "box execution differs from one direct run");
    std::lock_guard held(coverage.lock);
    for (std::uint8_t n : coverage.count)
        Check(entry == 0 ? n == 1 : n >= 1,
              entry == 0 ? "block execution ran a pixel other than once" : "box execution left a pixel out");
    return 0;
}
