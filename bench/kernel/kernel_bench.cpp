// The kernel against the memory on a 24-megapixel image (6000 x 4000, random pixels, a
// separate output): each row function variant the build holds (scalar, AVX2, AVX-512)
// alone on one thread, ExecuteFilter through a host's tree on one thread and on every
// processor, with and without a mask, and a streaming copy of the same bytes (read 3,
// write 3 per pixel) on one thread and on every processor. After Google Benchmark's own
// lines it prints the machine and one table, each row in megapixels per second and as a
// fraction of the copy on the same number of threads. ExecuteFilter runs the row function
// chosen for the process; HSVFILTER_ROW=avx2 (or HSVFILTER_NO_VECTOR=1) measures it on
// another.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter/image_filter.h"
#include "host/host_tree.h"
#include "kernel/colour_arithmetic.h"
#include "kernel/row_function.h"
#include "platform/cpuid.h"
#include "platform/processor_count.h"

namespace {

using namespace FilterSpace;

constexpr std::int32_t kWidth = 6000;
constexpr std::int32_t kHeight = 4000;
constexpr double kMegapixels = double(kWidth) * kHeight / 1e6;
// Not the neutral settings, which copy instead of computing.
constexpr std::int32_t kHue = 240, kSaturation = 600, kValue = 450;
constexpr int kRepetitions = 5;

// A 24-bit BGR image of the benchmark's size, rows without padding.
struct Image {
    std::int32_t stride = kWidth * 3;
    std::vector<std::uint8_t> pixels = std::vector<std::uint8_t>(static_cast<std::size_t>(kWidth) * 3 * kHeight);
    std::uint8_t* at(std::int32_t x, std::int32_t y) { return pixels.data() + y * stride + x * 3; }
};

const Image& Input() {
    static const Image image = [] {
        Image i;
        std::mt19937 rng(1);
        for (auto& b : i.pixels) b = static_cast<std::uint8_t>(rng());
        return i;
    }();
    return image;
}

enum class Mask { none, allSet, randomHalf };

const std::vector<std::uint8_t>* MaskPlane(Mask mask) {
    static const std::vector<std::uint8_t> allSet(static_cast<std::size_t>((kWidth + 7) / 8) * kHeight, 0xFF);
    static const std::vector<std::uint8_t> randomHalf = [] {
        std::vector<std::uint8_t> m(allSet.size());
        std::mt19937 rng(2);
        for (auto& b : m) b = static_cast<std::uint8_t>(rng());
        return m;
    }();
    return mask == Mask::none ? nullptr : mask == Mask::allSet ? &allSet : &randomHalf;
}

void SetRate(benchmark::State& state, double megapixelsPerIteration) {
    state.counters["MP/s"] = benchmark::Counter(megapixelsPerIteration * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

void RowFunctionOverImage(benchmark::State& state, const RowVariant& variant) {
    if (!variant.runs) {
        state.SkipWithError((std::string("this machine lacks ") + variant.needs).c_str());
        return;
    }
    const RowFunction row = variant.function;
    const Image& in = Input();
    Image out;
    const Shifts shifts = MakeShifts(kHue, kSaturation, kValue);
    for (auto _ : state) {
        for (std::int32_t y = 0; y < kHeight; ++y)
            row(in.pixels.data() + static_cast<std::size_t>(y) * in.stride, out.at(0, y), nullptr, 0, kWidth, shifts);
        benchmark::ClobberMemory();
    }
    SetRate(state, kMegapixels);
}

void ExecuteFilterRun(benchmark::State& state, bool allThreads, Mask mask) {
    Image out;
    // The host's variables, as a host starts them before a run.
    alignas(4) std::int32_t progress = -1, total = -1, kill = 0;
    PallixHost::RunTree run;
    run.input = {kWidth, kHeight, Input().stride, Input().pixels.data()};
    run.output = PallixHost::ImageDescription{kWidth, kHeight, out.stride, out.pixels.data()};
    const std::vector<std::uint8_t>* plane = MaskPlane(mask);
    run.mask = plane != nullptr ? plane->data() : nullptr;
    run.counters = {&progress, &total, &kill};
    run.parameters = PallixHost::Parameters{kHue, kSaturation, kValue};
    run.multiCore = allThreads;
    const std::vector<std::uint8_t> buffer = PallixHost::Marshal(*PallixHost::MakeRunTree(run));
    for (auto _ : state) {
        if (!ImageFilter::ExecuteFilter(buffer.data())) state.SkipWithError("ExecuteFilter failed");
        benchmark::ClobberMemory();
    }
    SetRate(state, kMegapixels);
}

// The image copied by `threads` threads, each its share of the rows as one block. The
// threads start once, before the timing, and spin between copies: an iteration is the
// time of the whole copy and of two atomic hand-overs, nothing else.
void StreamingCopy(benchmark::State& state, int threads) {
    static Image out;
    const Image& in = Input();
    std::atomic<std::int64_t> round{0};
    std::atomic<int> finished{0};
    std::atomic<bool> stop{false};
    auto copyShare = [&](int t) {
        const std::int64_t rows = (kHeight + threads - 1) / threads;
        const std::int64_t first = std::min<std::int64_t>(rows * t, kHeight);
        const std::int64_t last = std::min<std::int64_t>(first + rows, kHeight);
        const std::size_t offset = static_cast<std::size_t>(first) * in.stride;
        std::memcpy(out.pixels.data() + offset, in.pixels.data() + offset,
                    static_cast<std::size_t>(last - first) * in.stride);
    };
    std::vector<std::thread> workers;
    for (int t = 1; t < threads; ++t) {
        workers.emplace_back([&, t] {
            std::int64_t seen = 0;
            for (;;) {
                std::int64_t now;
                while ((now = round.load(std::memory_order_acquire)) == seen && !stop.load()) {
                }
                if (now == seen) return;
                seen = now;
                copyShare(t);
                finished.fetch_add(1, std::memory_order_release);
            }
        });
    }
    for (auto _ : state) {
        finished.store(0, std::memory_order_relaxed);
        round.fetch_add(1, std::memory_order_release);
        copyShare(0);  // the calling thread takes share 0
        while (finished.load(std::memory_order_acquire) != threads - 1) {
        }
        benchmark::ClobberMemory();
    }
    stop.store(true);
    for (auto& w : workers) w.join();
    SetRate(state, kMegapixels);
}

struct Row {
    std::string what;
    int threads;
    bool isCopy;
};

// Google Benchmark's console lines for the aggregates, and for the table the best MP/s of
// each benchmark's repetitions: on a machine shared with other work, the best run is the
// one least disturbed.
class TableReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        std::vector<Run> aggregates;
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate) {
                aggregates.push_back(run);
                continue;
            }
            if (run.error_occurred) continue;
            const auto rate = run.counters.find("MP/s");
            if (rate == run.counters.end()) continue;
            double& best = rates[run.run_name.function_name];
            best = std::max(best, rate->second.value);
        }
        if (!aggregates.empty()) ConsoleReporter::ReportRuns(aggregates);
    }
    std::map<std::string, double> rates;
};

// Family and model as CPUID leaf 1 gives them (the extended fields added where they
// count), and the hypervisor bit with its vendor's name, which a guest sees in leaf
// 0x40000000.
std::string ProcessorIdentity() {
    const CpuidRegisters one = Cpuid(1);
    const std::uint32_t baseFamily = (one.eax >> 8) & 0xF, baseModel = (one.eax >> 4) & 0xF;
    const std::uint32_t family = baseFamily == 0xF ? baseFamily + ((one.eax >> 20) & 0xFF) : baseFamily;
    const std::uint32_t model =
        baseFamily == 0x6 || baseFamily == 0xF ? baseModel + (((one.eax >> 16) & 0xF) << 4) : baseModel;
    std::string text = "family " + std::to_string(family) + " model " + std::to_string(model) + " stepping " +
                       std::to_string(one.eax & 0xF);
    const std::string hypervisor = HypervisorVendor();
    if (((one.ecx >> 31) & 1) == 0) return text + ", no hypervisor bit (not virtual)";
    return text + ", a virtual machine (hypervisor \"" + hypervisor + "\")";
}

std::string VectorRowsHere() {
    std::string text;
    for (const RowVariant& v : RowVariants())
        if (v.runs) text += (text.empty() ? "" : ", ") + std::string(v.name);
    return text;
}

std::string ProcessorModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const auto colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(" \t", colon + 1));
        }
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    const int all = ProcessorCount();
    std::vector<Row> rows;
    auto add = [&](const std::string& what, int threads, bool isCopy, auto&& run) {
        rows.push_back({what, threads, isCopy});
        return benchmark::RegisterBenchmark(what.c_str(), run)
            ->UseRealTime()
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5)
            ->Repetitions(kRepetitions);
    };
    for (const RowVariant& v : RowVariants())
        add(std::string("row function, ") + v.name, 1, false,
            [&v](benchmark::State& s) { RowFunctionOverImage(s, v); });
    for (bool allThreads : {false, true}) {
        const int threads = allThreads ? all : 1;
        const std::string suffix = allThreads ? ", all threads" : ", one thread";
        add("ExecuteFilter" + suffix, threads, false,
            [allThreads](benchmark::State& s) { ExecuteFilterRun(s, allThreads, Mask::none); });
        add("ExecuteFilter, mask all set" + suffix, threads, false,
            [allThreads](benchmark::State& s) { ExecuteFilterRun(s, allThreads, Mask::allSet); });
        add("ExecuteFilter, mask random half" + suffix, threads, false,
            [allThreads](benchmark::State& s) { ExecuteFilterRun(s, allThreads, Mask::randomHalf); });
    }
    add("streaming copy, one thread", 1, true, [](benchmark::State& s) { StreamingCopy(s, 1); });
    add("streaming copy, all threads", all, true, [all](benchmark::State& s) { StreamingCopy(s, all); });

    benchmark::Initialize(&argc, argv);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    auto rateOf = [&](const Row& r) -> double {
        const auto found = reporter.rates.find(r.what);
        return found == reporter.rates.end() ? 0.0 : found->second;
    };
    double copy[2] = {0.0, 0.0};
    for (const Row& r : rows)
        if (r.isCopy) copy[r.threads == 1 ? 0 : 1] = rateOf(r);

    std::printf("\n%d processors: %s (%s); rows it runs: %s; row function in use: %s\n", all,
                ProcessorModel().c_str(), ProcessorIdentity().c_str(), VectorRowsHere().c_str(),
                ActiveRowFunctionName());
    std::printf("24-megapixel image (%d x %d), Hue %d, Saturation %d, Value %d; best of %d runs\n\n", kWidth,
                kHeight, kHue, kSaturation, kValue, kRepetitions);
    std::printf("| %-44s | %7s | %9s | %13s |\n", "what", "threads", "MP/s", "ratio to copy");
    std::printf("|%s|%s|%s|%s|\n", std::string(46, '-').c_str(), std::string(9, '-').c_str(),
                std::string(11, '-').c_str(), std::string(15, '-').c_str());
    for (const Row& r : rows) {
        const double rate = rateOf(r);
        const double base = copy[r.threads == 1 ? 0 : 1];
        if (rate <= 0.0) {
            std::printf("| %-44s | %7d | %9s | %13s |\n", r.what.c_str(), r.threads, "n/a", "n/a");
            continue;
        }
        std::printf("| %-44s | %7d | %9.1f | %13.3f |\n", r.what.c_str(), r.threads, rate,
                    base > 0.0 ? rate / base : 0.0);
    }
    return 0;
}
