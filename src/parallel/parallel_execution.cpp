/*
 * Cuts an image into rectangles, pairs each with a task record of the partition and hands the list
 * to RunWorkers, which returns once all of them are done. Block execution takes one such round,
 * box execution three in a fixed order, with the strip results copied at the end. An image too
 * small to split goes straight to the kernel with the caller's own record and no updater. The
 * tasks hold pointers into the partition, so it has to stay alive until its last round has
 * returned.
 */
#include "parallel/parallel_execution.h"

#include <vector>

#include "parallel/multi_thread_task_variables.h"
#include "parallel/worker_group.h"
#include "platform/progress_report.h"

namespace FilterSpace {

namespace {

// Limits the wait for the updater once more than kProgressWaitThreshold pixels are pending;
// smaller counts wait for it without a limit.
constexpr std::int32_t kStatusWaitMilliseconds = 5;

// Too small for a single task, or not wanted parallel: the kernel runs on the calling
// thread. An image without rows or columns has no pixels, whatever their product.
bool RunsDirect(const filtersettings& f) {
    if (f.Enabled < 1 || f.Width < 1 || f.Height < 1) return true;
    // The product is taken in 64 bits because 50000 by 50000 is 2.5 billion, more than 32 signed
    // bits hold. The division counts whole tasks, so 0 means less than one task's worth of pixels.
    return static_cast<std::int64_t>(f.Width) * f.Height / kPixelsPerTask == 0;
}

// Puts ExecutionSize back when the scope ends, also when a kernel error passes through, because
// the record belongs to the caller.
class ExecutionSizeRestorer {
public:
    explicit ExecutionSizeRestorer(filtersettings& f) : f_(f), saved_(f.ExecutionSize) {}
    ~ExecutionSizeRestorer() { f_.ExecutionSize = saved_; }
    ExecutionSizeRestorer(const ExecutionSizeRestorer&) = delete;
    ExecutionSizeRestorer& operator=(const ExecutionSizeRestorer&) = delete;

private:
    filtersettings& f_;
    std::int32_t saved_;
};

}  // namespace

bool RunBlockExecution(filtersettings* fsets, KernelFunction FilterCorePtr, std::int32_t processors) {
    if (fsets == nullptr) return false;
    if (RunsDirect(*fsets)) return FilterCorePtr(fsets, 0, 0, fsets->Width, fsets->Height, nullptr);

    MultiThreadTaskVariables partition(fsets, false, processors);
    partition.Init_BlockMatrixTasks();
    std::vector<WorkerTask> tasks;
    tasks.reserve(partition.TaskRecords.size());
    for (std::int32_t i = 0; i < partition.RowCount; ++i) {
        for (std::int32_t j = 0; j < partition.ColumnCount; ++j) {
            // A block's size is the next start minus its own, so the start arrays need one entry
            // more than there are blocks: starts 0, 60, 100 give widths 60 and 40.
            const std::int32_t x = partition.ColumnStarts[j];
            const std::int32_t y = partition.RowStarts[i];
            tasks.push_back({&partition.TaskRecords[i * partition.ColumnCount + j], x, y,
                             partition.ColumnStarts[j + 1] - x, partition.RowStarts[i + 1] - y});
        }
    }
    Semaphore updater(1, 1);
    return RunWorkers(tasks, FilterCorePtr, updater);
}

bool RunBoxExecution(filtersettings* fsets, KernelFunction FilterCorePtr, std::int32_t processors) {
    if (fsets == nullptr) return false;
    if (RunsDirect(*fsets)) return FilterCorePtr(fsets, 0, 0, fsets->Width, fsets->Height, nullptr);

    if (fsets->ExecutionSize < 1) {
        // The block run reads the size from the caller's own record, so the 1 has to be in place
        // before its partition is built and must stay until its workers are done.
        ExecutionSizeRestorer restore(*fsets);
        fsets->ExecutionSize = 1;
        return RunBlockExecution(fsets, FilterCorePtr, processors);
    }

    MultiThreadTaskVariables partition(fsets, true, processors);
    const std::int32_t rows = partition.RowCount;
    const std::int32_t columns = partition.ColumnCount;
    if (!partition.HasBoxLayout()) return FilterCorePtr(fsets, 0, 0, fsets->Width, fsets->Height, nullptr);

    partition.LoadBoxStrips();
    Semaphore updater(1, 1);
    bool all = true;
    std::vector<WorkerTask> tasks;

    partition.Init_BoxRowTasks();
    for (std::int32_t i = 0; i < rows - 1; ++i)
        tasks.push_back({&partition.TaskRecords[i], 0, partition.RowStripStarts[i], partition.Width,
                         partition.StripHeight});
    // The call stands to the left of && so that a false result never skips a later phase. An error
    // raised here does leave at once, and the strips are then not copied into the image.
    all = RunWorkers(tasks, FilterCorePtr, updater) && all;

    tasks.clear();
    partition.Init_BoxColumnTasks();
    // Column strips take their records from index rows onwards, clear of the row strips: with 3
    // rows and 4 columns, row strips use records 0 and 1, column strips 3 to 5.
    for (std::int32_t j = 0; j < columns - 1; ++j)
        tasks.push_back({&partition.TaskRecords[rows + j], partition.ColumnStripStarts[j], 0, partition.StripWidth,
                         partition.Height});
    all = RunWorkers(tasks, FilterCorePtr, updater) && all;

    tasks.clear();
    partition.Init_BoxMatrixTasks();
    for (std::int32_t i = 0; i < rows; ++i) {
        for (std::int32_t j = 0; j < columns; ++j) {
            // A block ends where the strip after it begins: start 0 and strip start 45 give width
            // 45. The strip starts are therefore read for the last row and column too, although no
            // strip runs there.
            const std::int32_t x = partition.ColumnStarts[j];
            const std::int32_t y = partition.RowStarts[i];
            tasks.push_back({&partition.TaskRecords[i * columns + j], x, y, partition.ColumnStripStarts[j] - x,
                             partition.RowStripStarts[i] - y});
        }
    }
    all = RunWorkers(tasks, FilterCorePtr, updater) && all;

    partition.FinalizeBoxFilter();
    return all;
}

// The pending count sits in the record passed in, so workers with records of their own add to it
// without a lock; only the host's counter is shared.
void ReportFilterStatus(filtersettings* f, std::int32_t processed_pixels, Semaphore* updater) {
    ReportProgress(f->ProcessingPtr, f->PendingPixels, processed_pixels, updater, kStatusWaitMilliseconds);
}

}  // namespace FilterSpace
