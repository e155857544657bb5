// Test support: builds settings trees the way a host does, for images the test owns.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "record/filtersettings.h"
#include "tree/xml_node.h"

namespace FilterSpace::testing {

// A 24-bit BGR image with rows `stride` bytes apart.
struct Image {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    std::vector<std::uint8_t> pixels;

    Image() = default;
    Image(std::int32_t w, std::int32_t h, std::int32_t padding = 0)
        : width(w), height(h), stride(w * 3 + padding), pixels(static_cast<std::size_t>(stride) * h) {}
    std::uint8_t* at(std::int32_t x, std::int32_t y) { return pixels.data() + y * stride + x * 3; }
    std::intptr_t address() { return reinterpret_cast<std::intptr_t>(pixels.data()); }
};

// Fills every pixel from a seeded generator, padding bytes included.
void FillRandom(Image& image, std::uint32_t seed);

// A record over two test images, as the executors and the kernel take it.
inline filtersettings RecordFor(Image& in, Image& out, std::int32_t hue, std::int32_t saturation,
                                std::int32_t value) {
    filtersettings f;
    f.Width = out.width;
    f.Height = out.height;
    f.InStride = in.stride;
    f.OutStride = out.stride;
    f.InChannelCount = f.OutChannelCount = 3;
    f.InPixelSize = f.OutPixelSize = 24;
    f.InData = in.address();
    f.OutData = out.address();
    f.Enabled = 1;
    f.ExecutionSize = 1;
    f.Hue = hue;
    f.Saturation = saturation;
    f.Value = value;
    return f;
}

// Appends an image description child named `name` to `root`.
xml_node& AddImageNode(xml_node& root, const std::u16string& name, std::int32_t width, std::int32_t height,
                       std::int32_t stride, std::int32_t channels, std::int32_t pixelSize, std::intptr_t data);

struct HostVariables {
    std::int32_t progress = -1;
    std::int32_t total = -1;
    std::int32_t kill = 0;
};

struct HostTreeOptions {
    const Image* input = nullptr;
    Image* output = nullptr;  // null: the input is the output
    const std::vector<std::uint8_t>* mask = nullptr;
    HostVariables* variables = nullptr;
    std::int32_t hue = 180, saturation = 500, value = 500;
    bool withParameters = true;
    std::int32_t enabled = 0;
};

// A complete tree as ExecuteFilter expects it.
std::unique_ptr<xml_node> MakeHostTree(const HostTreeOptions& options);

// "name=value;" for each child in order: a whole child list in one comparable text.
inline std::u16string ChildList(const xml_node& node) {
    std::u16string out;
    for (const auto& c : node.children) out += c->name + u"=" + c->value + u";";
    return out;
}

inline std::vector<std::uint8_t> Marshal(const xml_node& node) {
    auto buffer = node.XML_Tree_Marshal();
    std::int32_t p = node.DangerousGetSize();
    return std::vector<std::uint8_t>(buffer.get(), buffer.get() + 4 + p);
}

}  // namespace FilterSpace::testing
