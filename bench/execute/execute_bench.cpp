// ExecuteFilter over a 24-megapixel image (6000 x 4000, separate output), on one thread
// and with multi-core execution enabled, in megapixels per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "filter/image_filter.h"
#include "host/host_tree.h"
#include "platform/processor_count.h"

namespace {

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
// Rows carry no padding: 6000 * 3 = 18000 bytes each, so an image takes 72,000,000 bytes.
constexpr std::int32_t kStride = kWidth * 3;

void BM_ExecuteFilter(benchmark::State& state) {
    const bool enabled = state.range(0) != 0;
    // Static, so the random fill runs once and both arguments read the same pixels; the fixed seed
    // repeats them in later processes.
    static std::vector<std::uint8_t> input = [] {
        std::vector<std::uint8_t> v(static_cast<std::size_t>(kStride) * kHeight);
        std::mt19937 rng(1);
        for (auto& b : v) b = static_cast<std::uint8_t>(rng());
        return v;
    }();
    std::vector<std::uint8_t> output(input.size());
    std::int32_t progress = 0, total = 0, kill = 0;

    PallixHost::RunTree run;
    run.input = {kWidth, kHeight, kStride, input.data()};
    run.output = PallixHost::ImageDescription{kWidth, kHeight, kStride, output.data()};
    run.counters = {&progress, &total, &kill};
    // Not the neutral settings, which copy instead of computing.
    run.parameters = PallixHost::Parameters{240, 600, 450};
    run.multiCore = enabled;
    // Built once, before the timed loop, so an iteration measures ExecuteFilter without the
    // marshalling.
    const std::vector<std::uint8_t> buffer = PallixHost::Marshal(*PallixHost::MakeRunTree(run));

    for (auto _ : state) {
        if (!FilterSpace::ImageFilter::ExecuteFilter(buffer.data())) state.SkipWithError("ExecuteFilter failed");
        // Together these two make the compiler treat the output as read, so its writes cannot be
        // dropped.
        benchmark::DoNotOptimize(output.data());
        benchmark::ClobberMemory();
    }
    const double megapixels = static_cast<double>(kWidth) * kHeight / 1e6;
    // kIsRate divides the total by the elapsed time: 10 iterations in 2 s give 240 / 2 = 120 MP/s.
    state.counters["MP/s"] = benchmark::Counter(megapixels * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
    state.counters["threads"] = enabled ? FilterSpace::ProcessorCount() : 1;
    state.SetLabel(enabled ? "multi-threaded" : "single-threaded");
}

// Arg 0 or 1 arrives as state.range(0). Without UseRealTime the rate would rest on the calling
// thread's CPU time, leaving out work done on other threads.
BENCHMARK(BM_ExecuteFilter)->Arg(0)->Arg(1)->ArgName("enabled")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
