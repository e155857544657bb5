/*
 * Builds the settings tree for a filter run, turns it into the bytes passed across the C
 * interface, and reads such bytes back. MakeRunTree creates the root and has AddImageDescription
 * append each image; Marshal then flattens the finished tree, so later changes to the tree do not
 * reach the bytes. In the other direction Unmarshal makes a tree that the small readers query by
 * key.
 */
#include "host/host_tree.h"

#include <string>

#include "tree/xml_parser.h"

namespace PallixHost {

namespace {
std::intptr_t Address(const void* p) { return reinterpret_cast<std::intptr_t>(p); }
}  // namespace

xml_node& AddImageDescription(xml_node& root, std::u16string_view key, const ImageDescription& image) {
    auto& node = *root.children.emplace_back(std::make_unique<xml_node>(&root, std::u16string(key), u"", u""));
    node.XmlSetChildValueByName(u"PinName", key.starts_with(u"Input") ? u"Input" : u"Output", false);
    node.XmlSetChildValueByName(u"Width", image.width);
    node.XmlSetChildValueByName(u"Height", image.height);
    node.XmlSetChildValueByName(u"Stride", image.stride);
    node.XmlSetChildValueByName(u"Packed", 1);
    node.XmlSetChildValueByName(u"Interleaved", 1);
    node.XmlSetChildValueByName(u"ChannelCount", image.channelCount);
    node.XmlSetChildValueByName(u"PixelSize", image.pixelSize);
    node.XmlSetChildAddressByName(u"Data", Address(image.data));
    node.XmlAddTag(u"ChannelsBitAllocation");
    xml_node& bits = *node.children.back();
    // Equal shares of the pixel: 24 bits over 3 channels gives 8, written as Channel0, Channel1
    // and Channel2. A count of 0 skips the division, and the loop then writes nothing.
    const std::int32_t channelBits = image.channelCount > 0 ? image.pixelSize / image.channelCount : 0;
    for (std::int32_t c = 0; c < image.channelCount; ++c)
        bits.XmlSetChildValueByName(u"Channel" + FilterSpace::DecimalText(c), channelBits);
    return node;
}

std::unique_ptr<xml_node> MakeRunTree(const RunTree& run) {
    auto root = std::make_unique<xml_node>(nullptr, u"", u"", u"");
    AddImageDescription(*root, u"InputImage0", run.input);
    if (run.output) AddImageDescription(*root, u"OutputImage0", *run.output);
    if (run.mask != nullptr) {
        root->XmlAddTag(u"Mask");
        root->children.back()->XmlSetChildAddressByName(u"Data", Address(run.mask));
    }
    // A null counter gets no child at all, so AddressChild gives 0 for it as for a missing key.
    if (run.counters.total != nullptr) root->XmlSetChildAddressByName(u"Processing_Size", Address(run.counters.total));
    if (run.counters.progress != nullptr)
        root->XmlSetChildAddressByName(u"Processing_Ptr", Address(run.counters.progress));
    root->XmlSetChildValueByName(u"Pallix!Enabled", run.multiCore ? 1 : 0);
    if (run.counters.kill != nullptr) root->XmlSetChildAddressByName(u"Pallix!KillSignal", Address(run.counters.kill));
    // An unset runLocal leaves the key out, which a reader can tell from a written 0.
    if (run.runLocal) root->XmlSetChildValueByName(u"Run_Local", *run.runLocal);
    if (run.parameters) {
        root->XmlSetChildValueByName(u"Hue", run.parameters->hue);
        root->XmlSetChildValueByName(u"Saturation", run.parameters->saturation);
        root->XmlSetChildValueByName(u"Value", run.parameters->value);
    }
    return root;
}

std::vector<std::uint8_t> Marshal(const xml_node& tree) {
    auto buffer = tree.XML_Tree_Marshal();
    // The size counts the node records only, so 4 bytes are added for the prefix. The vector is a
    // copy that outlives `buffer`.
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + 4 + tree.DangerousGetSize());
}

std::unique_ptr<xml_node> Unmarshal(const std::uint8_t* buffer) { return std::make_unique<xml_node>(buffer); }

std::int32_t IntChild(const xml_node& node, std::u16string_view key, std::int32_t fallback) {
    // Set first, because the lookup leaves `v` alone when the key is missing.
    std::int32_t v = fallback;
    node.XmlGetChildValueByName(key, v);
    return v;
}

std::intptr_t AddressChild(const xml_node& node, std::u16string_view key) {
    std::intptr_t v = 0;
    node.XmlGetChildValueByName(key, v);
    return v;
}

const xml_node* Child(const xml_node& node, std::u16string_view key) {
    xml_node* child = nullptr;
    node.XmlGetChildByName(child, key);
    return child;
}

}  // namespace PallixHost
