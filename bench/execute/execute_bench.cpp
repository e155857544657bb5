// ExecuteFilter over a 24-megapixel image (6000 x 4000, separate output), on one thread
// and with multi-core execution enabled, in megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "filter/image_filter.h"
#include "platform/processor_count.h"
#include "tree/xml_node.h"

namespace {

using FilterSpace::xml_node;

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
constexpr std::int32_t kStride = kWidth * 3;

void AddImage(xml_node& root, const char16_t* name, const std::vector<std::uint8_t>& pixels) {
    auto& node = *root.children.emplace_back(std::make_unique<xml_node>(&root, name, u"", u""));
    node.XmlSetChildValueByName(u"Width", kWidth);
    node.XmlSetChildValueByName(u"Height", kHeight);
    node.XmlSetChildValueByName(u"Stride", kStride);
    node.XmlSetChildValueByName(u"Packed", 1);
    node.XmlSetChildValueByName(u"Interleaved", 1);
    node.XmlSetChildValueByName(u"ChannelCount", 3);
    node.XmlSetChildValueByName(u"PixelSize", 24);
    node.XmlSetChildAddressByName(u"Data", reinterpret_cast<std::intptr_t>(pixels.data()));
}

void BM_ExecuteFilter(benchmark::State& state) {
    const bool enabled = state.range(0) != 0;
    static std::vector<std::uint8_t> input = [] {
        std::vector<std::uint8_t> v(static_cast<std::size_t>(kStride) * kHeight);
        std::mt19937 rng(1);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    }();
    std::vector<std::uint8_t> output(input.size());
    std::int32_t progress = 0, total = 0, kill = 0;

    xml_node root(nullptr, u"", u"", u"");
    AddImage(root, u"InputImage0", input);
    AddImage(root, u"OutputImage0", output);
    // Not the neutral settings, which copy instead of computing.
    root.XmlSetChildValueByName(u"Hue", 240);
    root.XmlSetChildValueByName(u"Saturation", 600);
    root.XmlSetChildValueByName(u"Value", 450);
    root.XmlSetChildAddressByName(u"Processing_Ptr", reinterpret_cast<std::intptr_t>(&progress));
    root.XmlSetChildAddressByName(u"Processing_Size", reinterpret_cast<std::intptr_t>(&total));
    root.XmlSetChildAddressByName(u"Pallix!KillSignal", reinterpret_cast<std::intptr_t>(&kill));
    root.XmlSetChildValueByName(u"Pallix!Enabled", enabled ? 1 : 0);
    const auto buffer = root.XML_Tree_Marshal();

    for (auto _ : state) {
        if (!FilterSpace::ImageFilter::ExecuteFilter(buffer.get())) state.SkipWithError("ExecuteFilter failed");
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double megapixels = static_cast<double>(kWidth) * kHeight / 1e6;
    state.counters["MP/s"] = benchmark::Counter(megapixels * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    state.counters["threads"] = enabled ? FilterSpace::ProcessorCount() : 1;
    state.SetLabel(enabled ? "multi-threaded" : "single-threaded");
}

BENCHMARK(BM_ExecuteFilter)->Arg(0)->Arg(1)->ArgName("enabled")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
