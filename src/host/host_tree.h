// Settings trees as a Pallix host writes them: the description of one image, and the
// whole tree of a run (images, mask, the host's counters and kill flag, the multi-core
// switch, the three parameters), and the few readers a host needs for the trees the
// plug-in hands back. Part of hsv_host, with plugin.h and block_run.h.
//
// The tree only records addresses: the pixel memory, the mask plane and the counters stay
// the caller's and must outlive every call that receives the marshalled tree. Images are
// interleaved with equal channels (24-bit: three 8-bit channels, blue first in memory).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "host/parameters.h"
#include "pallix/filter_abi.h"
#include "tree/xml_node.h"

namespace PallixHost {

using FilterSpace::xml_node;

struct ImageDescription {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;      // bytes from one row to the next
    const void* data = nullptr;   // the first row
    std::int32_t channelCount = 3;
    std::int32_t pixelSize = 24;  // bits; each channel has pixelSize / channelCount
};

// Appends a child `key` (InputImage0, OutputImage0) describing `image` to `root`: PinName
// ("Input" or "Output", from the key), Width, Height, Stride, Packed, Interleaved,
// ChannelCount, PixelSize, Data and ChannelsBitAllocation.
xml_node& AddImageDescription(xml_node& root, std::u16string_view key, const ImageDescription& image);

// The host's variables the filter reaches through their addresses; a null one is left out.
struct HostCounters {
    std::int32_t* progress = nullptr;  // Processing_Ptr
    std::int32_t* total = nullptr;     // Processing_Size
    std::int32_t* kill = nullptr;      // Pallix!KillSignal
};

struct RunTree {
    ImageDescription input;
    std::optional<ImageDescription> output;  // none: no OutputImage0 (the negotiation writes it)
    const std::uint8_t* mask = nullptr;      // PALLIX_MASK_ROW_BYTES(input.width) per row, or null
    HostCounters counters;
    std::optional<Parameters> parameters;        // none: Hue, Saturation and Value left out
    std::optional<std::int32_t> runLocal;        // Run_Local: 1 in place, 0 into separate output
    bool multiCore = false;                      // Pallix!Enabled
};

std::unique_ptr<xml_node> MakeRunTree(const RunTree& run);

// The marshalled form the C interface takes: the 4-byte size and the node records.
std::vector<std::uint8_t> Marshal(const xml_node& tree);

// A tree the plug-in handed over, read into one of our own; the buffer stays the plug-in's.
std::unique_ptr<xml_node> Unmarshal(const std::uint8_t* buffer);

// A child's value, or `fallback` when there is no such child. A text that is not a
// number raises the tree's parse failure, as every integer read of a tree does.
std::int32_t IntChild(const xml_node& node, std::u16string_view key, std::int32_t fallback);
// A child's address, or 0 when there is no such child.
std::intptr_t AddressChild(const xml_node& node, std::u16string_view key);
// The child named `key`, or null.
const xml_node* Child(const xml_node& node, std::u16string_view key);

}  // namespace PallixHost
