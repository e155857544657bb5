#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "dialog/run_settings_dialog.h"
#include "filter/image_checks.h"
#include "filter/image_filter.h"
#include "platform/last_error.h"

namespace FilterSpace {

std::unique_ptr<std::uint8_t[]> ImageFilter::CreateFilterSettings(const std::uint8_t* buffer, bool silent) {
    if (buffer == nullptr) {
        SetLastError("the settings buffer is null");
        return nullptr;
    }
    xml_node tree(buffer);
    std::unique_ptr<filtersettings> record = XmlToMyStruct(&tree, true);
    if (!record) return nullptr;

    xml_node* input = nullptr;
    tree.XmlGetChildByName(input, u"InputImage0");  // present: the conversion needed it
    ImageLayout in;
    if (std::string why = CheckImageLayout(u"InputImage0", input, in); !why.empty()) {
        SetLastError("refused: " + why);
        return nullptr;
    }

    // The dialog's preview is a 24-bit picture, and the clip it shows while dragging
    // copies only between equal pixel sizes.
    record->OutPixelSize = 24;
    // The record has the host's output size; the preview reads the input, so it never
    // reaches past the input's.
    record->Width = std::min(record->Width, in.Width);
    record->Height = std::min(record->Height, in.Height);
    if (!silent && !RunSettingsDialog(*record)) return nullptr;

    std::int32_t runLocal = 1;
    tree.XmlGetChildValueByName(u"Run_Local", runLocal);

    const std::intptr_t inputData = in.Data;
    std::intptr_t outputData = 0;
    xml_node* hostOutput = nullptr;
    if (tree.XmlGetChildByName(hostOutput, u"OutputImage0")) hostOutput->XmlGetChildValueByName(u"Data", outputData);
    const bool keepsHostOutput = runLocal == 0 && outputData != 0 && outputData != inputData;

    // The output is described like the input, except where the host's own output memory
    // is kept: that memory is walked by the host's own description of it, which must
    // then hold the input's size and pixel format.
    if (keepsHostOutput) {
        ImageLayout out;
        if (std::string why = CheckImageLayout(u"OutputImage0", hostOutput, out); !why.empty()) {
            SetLastError("refused: " + why);
            return nullptr;
        }
        if (out.Width != in.Width || out.Height != in.Height) {
            SetLastError("refused: OutputImage0 is " + std::to_string(out.Width) + " x " +
                         std::to_string(out.Height) + ", InputImage0 " + std::to_string(in.Width) + " x " +
                         std::to_string(in.Height) + ": the host's output memory must hold the input's size.");
            return nullptr;
        }
        if (out.ChannelCount != in.ChannelCount) {
            SetLastError("refused: OutputImage0 has " + std::to_string(out.ChannelCount) + " channels, InputImage0 " +
                         std::to_string(in.ChannelCount) + ": the filter writes pixels like the input's.");
            return nullptr;
        }
    }
    auto copy = std::make_unique<xml_node>((keepsHostOutput ? hostOutput : input)->XML_Tree_Marshal().get());
    copy->name = u"OutputImage0";
    // Every host description goes: a second one would otherwise lead the result.
    while (tree.XmlIsChildExist(u"OutputImage0")) tree.XmlRemoveChildByName(u"OutputImage0");

    // Held until the tree is marshalled, so that a failure on the way does not leak it.
    std::unique_ptr<std::uint8_t[]> outputMemory;
    if (runLocal == 0) {
        if (keepsHostOutput) {
            copy->XmlSetChildAddressByName(u"Data", outputData);
        } else {
            std::int32_t stride = 0;
            std::int32_t height = 0;
            copy->XmlGetChildValueByName(u"Stride", stride);
            copy->XmlGetChildValueByName(u"Height", height);
            // Worked out in 64 bits: a 32-bit product could wrap to a small positive size.
            const std::int64_t bytes = static_cast<std::int64_t>(stride) * height;
            if (bytes <= 0 || bytes > std::numeric_limits<std::int32_t>::max()) {
                SetLastError("no output memory for Stride " + std::to_string(stride) + " x Height " +
                             std::to_string(height) + ": the size must be above 0 and fit in 32 bits");
                return nullptr;
            }
            outputMemory.reset(new std::uint8_t[static_cast<std::size_t>(bytes)]);
            copy->XmlSetChildAddressByName(u"Data", reinterpret_cast<std::intptr_t>(outputMemory.get()));
        }
    }
    tree.children.push_back(std::move(copy));

    tree.XmlSetChildValueByName(u"Hue", record->Hue);
    tree.XmlSetChildValueByName(u"Saturation", record->Saturation);
    tree.XmlSetChildValueByName(u"Value", record->Value);
    tree.XmlSetChildValueByName(u"Pallix!ExecutionSize", 1);
    record.reset();

    std::unique_ptr<std::uint8_t[]> result = tree.XML_Tree_Marshal();
    // The output memory is the host's now, reached through the tree's Data.
    outputMemory.release();
    return result;
}

}  // namespace FilterSpace
