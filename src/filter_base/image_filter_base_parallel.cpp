/*
 * Joins the static executors of the base class to the free functions of the parallel module,
 * asking for the processor count anew on each execution and passing the kernel's result straight
 * back.
 */
#include "filter_base/image_filter_base.h"
#include "parallel/parallel_execution.h"
#include "platform/processor_count.h"

namespace FilterSpace {

bool ImageFilterBase::ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr) {
    return RunBlockExecution(fsets, FilterCorePtr, ProcessorCount());
}

void ImageFilterBase::UpdateFilterStatus(filtersettings* f, std::int32_t processed_pixels, Semaphore* updater) {
    ReportFilterStatus(f, processed_pixels, updater);
}

bool ImageFilterBase::ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr) {
    return RunBoxExecution(fsets, FilterCorePtr, ProcessorCount());
}

}  // namespace FilterSpace
