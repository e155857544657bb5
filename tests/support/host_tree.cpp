#include "support/host_tree.h"

#include <random>

namespace FilterSpace::testing {

void FillRandom(Image& image, std::uint32_t seed) {
    std::mt19937 rng(seed);
    for (auto& b : image.pixels) b = static_cast<std::uint8_t>(rng());
}

xml_node& AddImageNode(xml_node& root, const std::u16string& name, std::int32_t width, std::int32_t height,
                       std::int32_t stride, std::int32_t channels, std::int32_t pixelSize, std::intptr_t data) {
    auto& node = *root.children.emplace_back(std::make_unique<xml_node>(&root, name, u"", u""));
    node.XmlSetChildValueByName(u"PinName", name.starts_with(u"Input") ? u"Input" : u"Output", false);
    node.XmlSetChildValueByName(u"Width", width);
    node.XmlSetChildValueByName(u"Height", height);
    node.XmlSetChildValueByName(u"Stride", stride);
    node.XmlSetChildValueByName(u"Packed", 1);
    node.XmlSetChildValueByName(u"Interleaved", 1);
    node.XmlSetChildValueByName(u"ChannelCount", channels);
    node.XmlSetChildValueByName(u"PixelSize", pixelSize);
    node.XmlSetChildAddressByName(u"Data", data);
    node.XmlAddTag(u"ChannelsBitAllocation");
    return node;
}

std::unique_ptr<xml_node> MakeHostTree(const HostTreeOptions& o) {
    auto root = std::make_unique<xml_node>(nullptr, u"", u"", u"");
    const Image& in = *o.input;
    const std::intptr_t inData = reinterpret_cast<std::intptr_t>(in.pixels.data());
    AddImageNode(*root, u"InputImage0", in.width, in.height, in.stride, 3, 24, inData);
    if (o.output != nullptr)
        AddImageNode(*root, u"OutputImage0", o.output->width, o.output->height, o.output->stride, 3, 24,
                     o.output->address());
    else
        AddImageNode(*root, u"OutputImage0", in.width, in.height, in.stride, 3, 24, inData);
    if (o.mask != nullptr) {
        root->XmlAddTag(u"Mask");
        root->children.back()->XmlSetChildAddressByName(u"Data",
                                                        reinterpret_cast<std::intptr_t>(o.mask->data()));
    }
    if (o.withParameters) {
        root->XmlSetChildValueByName(u"Hue", o.hue);
        root->XmlSetChildValueByName(u"Saturation", o.saturation);
        root->XmlSetChildValueByName(u"Value", o.value);
    }
    if (o.variables != nullptr) {
        root->XmlSetChildAddressByName(u"Processing_Ptr", reinterpret_cast<std::intptr_t>(&o.variables->progress));
        root->XmlSetChildAddressByName(u"Processing_Size", reinterpret_cast<std::intptr_t>(&o.variables->total));
        root->XmlSetChildAddressByName(u"Pallix!KillSignal", reinterpret_cast<std::intptr_t>(&o.variables->kill));
    }
    root->XmlSetChildValueByName(u"Pallix!Enabled", o.enabled);
    return root;
}

}  // namespace FilterSpace::testing
