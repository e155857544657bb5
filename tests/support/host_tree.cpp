/*
 * Wraps PallixHost so that tests get settings trees built by the host's own code. The run
 * description takes addresses of pixels, mask and counters, not copies, so those buffers must stay
 * alive and unresized while the tree is in use.
 */
#include "support/host_tree.h"

#include <random>

#include "host/host_tree.h"

namespace FilterSpace::testing {

void FillRandom(Image& image, std::uint32_t seed) {
    std::mt19937 rng(seed);
    // Each byte is the low 8 bits of one 32-bit draw, so equal seeds give equal bytes.
    for (auto& b : image.pixels) b = static_cast<std::uint8_t>(rng());
}

xml_node& AddImageNode(xml_node& root, const std::u16string& name, std::int32_t width, std::int32_t height,
                       std::int32_t stride, std::int32_t channels, std::int32_t pixelSize, std::intptr_t data) {
    return PallixHost::AddImageDescription(
        root, name, {width, height, stride, reinterpret_cast<const void*>(data), channels, pixelSize});
}

std::unique_ptr<xml_node> MakeHostTree(const HostTreeOptions& o) {
    // The input has no fallback, so it must be set although its default is null.
    const Image& in = *o.input;
    PallixHost::RunTree run;
    run.input = {in.width, in.height, in.stride, in.pixels.data()};
    // Without an output the input is described twice, as an in-place run.
    const Image& out = o.output != nullptr ? *o.output : in;
    run.output = PallixHost::ImageDescription{out.width, out.height, out.stride, out.pixels.data()};
    run.mask = o.mask != nullptr ? o.mask->data() : nullptr;
    if (o.variables != nullptr) run.counters = {&o.variables->progress, &o.variables->total, &o.variables->kill};
    if (o.withParameters) run.parameters = PallixHost::Parameters{o.hue, o.saturation, o.value};
    run.multiCore = o.enabled != 0;
    auto tree = PallixHost::MakeRunTree(run);
    // Pallix!Enabled carries the host's own number, not only on or off.
    tree->XmlSetChildValueByName(u"Pallix!Enabled", o.enabled);
    return tree;
}

}  // namespace FilterSpace::testing
