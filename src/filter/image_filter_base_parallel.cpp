/*
 * Forwards the base class's executor calls to the free functions of the same names, adding the
 * processor count for block and box runs.
 */
#include "filter/image_filter_base.h"
#include "parallel/parallel_execution.h"
#include "platform/processor_count.h"

namespace FilterSpace {

bool ImageFilterBase::ExecuteFilterBlock(filtersettings* fsets, KernelFunction FilterCorePtr) {
    // The qualifier is needed: inside the class the bare name finds this two-parameter member
    // instead.
    return FilterSpace::ExecuteFilterBlock(fsets, FilterCorePtr, ProcessorCount());
}

void ImageFilterBase::UpdateFilterStatus(filtersettings* f, std::int32_t processed_pixels, Semaphore* updater) {
    FilterSpace::UpdateFilterStatus(f, processed_pixels, updater);
}

bool ImageFilterBase::ExecuteFilterBox(filtersettings* fsets, KernelFunction FilterCorePtr) {
    return FilterSpace::ExecuteFilterBox(fsets, FilterCorePtr, ProcessorCount());
}

}  // namespace FilterSpace
