#include <string>

#include "filter/image_checks.h"
#include "filter/image_filter.h"
#include "kernel/filter_core.h"
#include "platform/host_variable.h"
#include "platform/last_error.h"
#include "platform/message_box.h"
#include "platform/processor_count.h"

namespace FilterSpace {

std::unique_ptr<filtersettings> ImageFilter::XmlToMyStruct(xml_node* tree, bool creating) {
    xml_node* input = nullptr;
    if (tree == nullptr || !tree->XmlGetChildByName(input, u"InputImage0")) {
        SetLastError("the settings tree has no InputImage0");
        return nullptr;
    }

    // The record's own defaults cover every key the tree may leave out.
    auto record = std::make_unique<filtersettings>();

    std::int32_t packed = 0, interleaved = 0;
    std::int32_t code = GetOneImageSetting(input, record->Width, record->Height, record->InStride, packed,
                                           interleaved, record->InChannelCount, record->InPixelSize,
                                           record->InData);
    if (code != ImageStatusOk) {
        SetLastError("InputImage0 is incomplete (status " + std::to_string(code) + ")");
        return nullptr;
    }

    xml_node* output = nullptr;
    if (!tree->XmlGetChildByName(output, u"OutputImage0")) {
        if (!creating) {
            SetLastError("the settings tree has no OutputImage0");
            ShowMessage(u"XmlToMyStruct - 1 - False");
            return nullptr;
        }
        output = input;
    }

    code = GetOneImageSetting(output, record->Width, record->Height, record->OutStride, packed, interleaved,
                              record->OutChannelCount, record->OutPixelSize, record->OutData);
    if (code != ImageStatusOk) {
        SetLastError("OutputImage0 is incomplete (status " + std::to_string(code) + ")");
        ShowMessage(creating ? u"XmlToMyStruct - 2 - True" : u"XmlToMyStruct - 2 - False");
        return nullptr;
    }

    xml_node* mask = nullptr;
    if (tree->XmlGetChildByName(mask, u"Mask")) mask->XmlGetChildValueByName(u"Data", record->MaskData);

    tree->XmlSetChildValueByName(u"Hue", 180, true);
    tree->XmlGetChildValueByName(u"Hue", record->Hue);
    tree->XmlSetChildValueByName(u"Saturation", 500, true);
    tree->XmlGetChildValueByName(u"Saturation", record->Saturation);
    tree->XmlSetChildValueByName(u"Value", 500, true);
    tree->XmlGetChildValueByName(u"Value", record->Value);

    tree->XmlGetChildValueByName(u"Processing_Size", record->ProcessingSize);
    tree->XmlGetChildValueByName(u"Processing_Ptr", record->ProcessingPtr);
    tree->XmlGetChildValueByName(u"Pallix!Enabled", record->Enabled);
    tree->XmlGetChildValueByName(u"Pallix!KillSignal", record->KillSignal);
    tree->XmlGetChildValueByName(u"Pallix!ExecutionSize", record->ExecutionSize);
    return record;
}

bool ImageFilter::ExecuteFilter(const std::uint8_t* buffer) {
    if (buffer == nullptr) {
        SetLastError("the settings buffer is null");
        return false;
    }
    std::unique_ptr<filtersettings> record;
    std::string refusal;
    {
        // The tree lives only for the conversion and the checks, which may still raise a
        // parse failure: every read is done before the first write to host memory.
        xml_node tree(buffer);
        record = XmlToMyStruct(&tree, false);
        if (!record) return false;
        refusal = CheckRun(tree);
    }

    if (record->ProcessingPtr != 0) StoreHostVariable(record->ProcessingPtr, 0);
    if (record->ProcessingSize != 0)
        StoreHostVariable(record->ProcessingSize,
                          static_cast<std::int32_t>(static_cast<std::uint32_t>(record->Width) *
                                                    static_cast<std::uint32_t>(record->Height)));

    // The counters are finished on every path, also when the run raises: the host then
    // sees the total and a cleared kill flag, as after any other run.
    struct FinishHostCounters {
        const filtersettings& f;
        ~FinishHostCounters() {
            if (f.ProcessingPtr != 0 && f.ProcessingSize != 0)
                StoreHostVariable(f.ProcessingPtr, LoadHostVariable(f.ProcessingSize));
            if (f.KillSignal != 0) StoreHostVariable(f.KillSignal, 0);
        }
    } finish{*record};

    // A refused layout is a run the kernel would not walk: the host's counters end as
    // after any other failed run, and no pixel is touched.
    if (!refusal.empty()) {
        SetLastError("refused: " + refusal);
        return false;
    }

    bool result;
    if (record->Enabled != 0 && ProcessorCount() != 1) {
        // Block execution works in single pixels, whatever the tree asked for.
        record->ExecutionSize = 1;
        result = ExecuteFilterBlock(record.get(), &FilterSpace::FilterCore);
    } else {
        result = FilterSpace::FilterCore(record.get(), 0, 0, 0, 0, nullptr);
    }
    if (!result) SetLastError("the image description was refused by the kernel");
    return result;
}

bool ImageFilter::FilterCore(filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                             std::int32_t sh) {
    return FilterSpace::FilterCore(settings, sx, sy, sw, sh, nullptr);
}

}  // namespace FilterSpace
