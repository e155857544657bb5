/*
 * Runs one block of pixels through the plug-in and leaves the result in the block. RunBlock
 * marshals a run tree, has the plug-in negotiate settings from it, checks the output they
 * describe, and then executes the filter with those same settings. If the output lies in other
 * memory, it is copied back after a successful run. The block's pixels, the mask and the counters
 * must stay alive until ExecuteFilter returns, because the tree carries their addresses.
 */
#include "host/block_run.h"

#include <cstring>
#include <vector>

namespace PallixHost {

namespace {

std::intptr_t Address(const void* p) { return reinterpret_cast<std::intptr_t>(p); }

// The plug-in's own reason, after ours, when it gave one.
std::string WithReason(std::string what, const std::string& why) {
    return why.empty() ? what : what + ": " + why;
}

}  // namespace

RunTree TreeFor(const Block& block, const Parameters& parameters) {
    RunTree run;
    run.input = {block.width, block.height, block.stride, block.pixels};
    run.mask = block.mask;
    run.parameters = parameters;
    // In place: the output is written over the block.
    run.runLocal = 1;
    return run;
}

NegotiatedOutput CheckOutput(const xml_node& negotiated, const Block& block) {
    NegotiatedOutput out;
    const xml_node* output = Child(negotiated, u"OutputImage0");
    if (output == nullptr) {
        out.problem = "the filter's settings have no output image";
        return out;
    }
    out.data = AddressChild(*output, u"Data");
    // A missing child reads as 0, so an absent Stride fails the test below for any block of
    // positive width; a width of 10 needs at least 30 bytes per row.
    out.stride = IntChild(*output, u"Stride", 0);
    if (IntChild(*output, u"Width", 0) != block.width || IntChild(*output, u"Height", 0) != block.height ||
        IntChild(*output, u"ChannelCount", 0) != 3 || out.data == 0 || out.stride < 3 * block.width)
        out.problem = "the filter's settings describe another output image";
    return out;
}

std::unique_ptr<PluginBuffer> AllocatedOutput(const Plugin& plugin, const NegotiatedOutput& out, const Block& block) {
    // The filter's CreateFilterSettings describes the output like the input, Data included, when
    // Run_Local is 1, so for an in-place run the two addresses are equal and there is nothing to
    // hold.
    if (out.data == Address(block.pixels)) return nullptr;
    return std::make_unique<PluginBuffer>(plugin, reinterpret_cast<std::uint8_t*>(out.data));
}

void CopyBack(const NegotiatedOutput& out, const Block& block) {
    const auto* from = reinterpret_cast<const std::uint8_t*>(out.data);
    // The strides may differ, so each side advances by its own. Just the pixel bytes are copied:
    // at width 5 that is 15 bytes, and padding up to a stride of 16 stays as it was.
    for (std::int32_t y = 0; y < block.height; ++y)
        std::memcpy(block.pixels + static_cast<std::size_t>(block.stride) * y,
                    from + static_cast<std::size_t>(out.stride) * y, static_cast<std::size_t>(block.width) * 3);
}

Parameters NegotiatedParameters(const xml_node& negotiated, const Parameters& wished) {
    return {IntChild(negotiated, kHueRange.key, wished.hue),
            IntChild(negotiated, kSaturationRange.key, wished.saturation),
            IntChild(negotiated, kValueRange.key, wished.value)};
}

RunResult RunBlock(const Plugin& plugin, const Parameters& parameters, const Block& block) {
    alignas(4) std::int32_t progress = 0, total = 0, kill = 0;
    RunTree run = TreeFor(block, parameters);
    run.counters = {&progress, &total, &kill};
    run.multiCore = false;
    const std::vector<std::uint8_t> request = Marshal(*MakeRunTree(run));
    PluginBuffer settings(plugin, plugin.CreateFilterSettings(request.data(), true));
    if (!settings)
        return {RunResult::Status::kRefused, WithReason("the filter refused the settings", plugin.LastErrorText())};
    // The unmarshalled tree dies at the end of this statement; the result holds plain numbers and
    // its own text, so nothing in it points into the tree.
    const NegotiatedOutput out = CheckOutput(*Unmarshal(settings.get()), block);
    if (!out.problem.empty()) return {RunResult::Status::kRefused, out.problem};
    // Taken before the filter runs, so that a failed run also gives the memory back on return.
    const std::unique_ptr<PluginBuffer> allocated = AllocatedOutput(plugin, out, block);
    if (!plugin.ExecuteFilter(settings.get()))
        return {RunResult::Status::kFailed, WithReason("the filter failed", plugin.LastErrorText())};
    if (allocated) CopyBack(out, block);
    return {};
}

}  // namespace PallixHost
