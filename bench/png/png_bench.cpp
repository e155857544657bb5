// PNG writing of a 24-megapixel 8-bit RGB photo (6000 x 4000, made here: smooth
// gradients and camera-like noise) into memory: libpng's one zlib stream at level 6 with
// its adaptive filters, against the strip writer on one thread and on all of them, and
// the strip writer's strip size. Each run reports the file size as `bytes`.
//
//   build/default/bench/png/png_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "codec/png/png_writer.h"
#include "support/png_file.h"

namespace {

// Times two ways of encoding one synthetic image, with the encoded bytes appended to a vector so
// that no disk access enters the figures. Both benchmarks take their pixels from Photo(), which
// builds them once, and both use kLevel, so their times and sizes compare like with like. Each
// fetches the image and reserves its output before the timed loop. The size counter is read after
// the loop and so describes the last iteration.
constexpr int kWidth = 6000, kHeight = 4000, kLevel = 6;
constexpr std::size_t kRowBytes = kWidth * 3;

const std::vector<std::uint8_t>& Photo() {
    static const std::vector<std::uint8_t> photo = [] {
        // The smooth part is a sum of a column term and a row term, so the sines are computed once
        // per column and per row instead of for all 72 million samples.
        std::vector<double> across(kRowBytes), down(kHeight * 3);
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                across[x * 3 + c] = 70.0 * std::sin(x / (300.0 + 90 * c) + c) + 25.0 * std::sin(x / 23.0 + 2 * c);
        for (int y = 0; y < kHeight; ++y)
            for (int c = 0; c < 3; ++c)
                down[y * 3 + c] = 128.0 + 50.0 * std::cos(y / (410.0 + 60 * c)) + 15.0 * std::sin(y / 37.0);
        std::vector<std::uint8_t> pixels(kRowBytes * kHeight);
        // The fixed seed makes the noise, and so the file sizes, repeatable between runs. It must
        // not be zero: the shifts and XORs below would then yield zero forever.
        std::uint32_t state = 12345;
        for (int y = 0; y < kHeight; ++y)
            for (std::size_t i = 0; i < kRowBytes; ++i) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const int noise = static_cast<int>(state % 9) - 4;
                const double v = across[i] + down[y * 3 + i % 3] + noise;
                // The terms can add up to anything between about -36 and 292 (128 plus or minus
                // 50, 15, 70, 25 and 4), so the clamp keeps the cast from wrapping.
                pixels[y * kRowBytes + i] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        return pixels;
    }();
    return photo;
}

void Append(png_structp png, png_bytep data, std::size_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + size);
}

void OnError(png_structp, png_const_charp message) { throw std::runtime_error(message); }

void BM_LibpngOneStream(benchmark::State& state) {
    const auto& photo = Photo();
    std::vector<std::uint8_t> out;
    // Clearing keeps the capacity, so output up to the raw image size never reallocates inside the
    // timing.
    out.reserve(photo.size());
    for (auto _ : state) {
        out.clear();
        png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, OnError, nullptr);
        png_infop info = png_create_info_struct(png);
        png_set_write_fn(png, &out, Append, nullptr);
        png_set_IHDR(png, info, kWidth, kHeight, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
        png_set_compression_level(png, kLevel);
        png_write_info(png, info);
        for (int y = 0; y < kHeight; ++y) png_write_row(png, photo.data() + y * kRowBytes);
        png_write_end(png, info);
        png_destroy_write_struct(&png, &info);
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

// Arguments: threads (0: all), strip size in KiB of samples (0: the writer's default).
void BM_StripWriter(benchmark::State& state) {
    const auto& photo = Photo();
    const int threads = static_cast<int>(state.range(0));
    const int stripKiB = static_cast<int>(state.range(1));
    // Rounds down to whole rows of 18000 bytes, with at least one: 64 KiB gives 3 rows, 1024 KiB
    // gives 58.
    const int stripRows = stripKiB > 0 ? std::max<int>(1, stripKiB * 1024 / kRowBytes) : 0;
    std::vector<std::uint8_t> out;
    out.reserve(photo.size());
    for (auto _ : state) {
        out.clear();
        hsvadjust::WritePng([&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); },
                            {kWidth, kHeight, 3, 8}, {}, {kLevel, threads, stripRows}, photo.data(), kRowBytes);
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

}  // namespace

BENCHMARK(BM_LibpngOneStream)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
// Wall-clock time is what counts here, since the main thread's CPU time would leave out work done
// on other threads.
BENCHMARK(BM_StripWriter)
    ->ArgNames({"threads", "stripKiB"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 64})
    ->Args({0, 1024})
    ->Args({0, 4096})
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(3);
