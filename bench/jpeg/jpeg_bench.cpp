// JPEG decoding of the same photo, written at quality 90, 4:4:4 (as libvips writes it
// at that quality) with no restart markers: one libjpeg decoder of the whole file (the
// floor libvips' loader stands on), the band index alone (the reader's serial part), and
// the parallel reader on one thread and on all of them, read in strips of 64 rows. Each
// reports the pixels' bytes a second.
//
// JPEG writing of a 24-megapixel 8-bit RGB photo (6000 x 4000, made here: smooth
// gradients and camera-like noise) into memory at quality 90, 4:2:0: one libjpeg encoder
// with the standard Huffman tables, against the strip writer on one thread and on all
// of them. Each run reports the file size as `bytes`.
//
//   build/default/bench/jpeg/jpeg_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>

#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "codec/jpeg/jpeg_writer.h"
#include "codec/jpeg/parallel_jpeg_reader.h"

namespace {

constexpr int kWidth = 6000, kHeight = 4000, kQuality = 90;
constexpr std::size_t kRowBytes = kWidth * 3;

const std::vector<std::uint8_t>& Photo() {
    static const std::vector<std::uint8_t> photo = [] {
        std::vector<double> across(kRowBytes), down(kHeight * 3);
        for (int x = 0; x < kWidth; ++x)
            for (int c = 0; c < 3; ++c)
                across[x * 3 + c] = 70.0 * std::sin(x / (300.0 + 90 * c) + c) + 25.0 * std::sin(x / 23.0 + 2 * c);
        for (int y = 0; y < kHeight; ++y)
            for (int c = 0; c < 3; ++c)
                down[y * 3 + c] = 128.0 + 50.0 * std::cos(y / (410.0 + 60 * c)) + 15.0 * std::sin(y / 37.0);
        std::vector<std::uint8_t> pixels(kRowBytes * kHeight);
        std::uint32_t state = 12345;
        for (int y = 0; y < kHeight; ++y)
            for (std::size_t i = 0; i < kRowBytes; ++i) {
                state ^= state << 13;
                state ^= state >> 17;
                state ^= state << 5;
                const int noise = static_cast<int>(state % 9) - 4;
                const double v = across[i] + down[y * 3 + i % 3] + noise;
                pixels[y * kRowBytes + i] = static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L));
            }
        return pixels;
    }();
    return photo;
}

void BM_LibjpegOneEncoder(benchmark::State& state) {
    const auto& photo = Photo();
    unsigned long size = 0;
    for (auto _ : state) {
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buffer = nullptr;
        size = 0;
        jpeg_mem_dest(&c, &buffer, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, kQuality, TRUE);
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 2;
        c.optimize_coding = FALSE;
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW rows[16];
            const JDIMENSION n = std::min<JDIMENSION>(16, c.image_height - c.next_scanline);
            for (JDIMENSION i = 0; i < n; ++i)
                rows[i] = const_cast<JSAMPROW>(photo.data() + (c.next_scanline + i) * kRowBytes);
            jpeg_write_scanlines(&c, rows, n);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::free(buffer);
    }
    state.counters["bytes"] = static_cast<double>(size);
}

// Arguments: threads (0: all), MCU rows a band (0: the writer's default). Quality 90
// would be 4:4:4; the tables are the same, the sampling 4:2:0 as the encoder above.
void BM_StripWriter(benchmark::State& state) {
    const auto& photo = Photo();
    hsvadjust::JpegEncoding encoding;
    encoding.tables = hsvadjust::JpegTables{};
    {
        // The IJG tables at this quality: libjpeg's own scaling, read back.
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        c.in_color_space = JCS_RGB;
        c.input_components = 3;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, kQuality, TRUE);
        for (int n = 0; n < 2; ++n) {
            hsvadjust::QuantTable t;
            for (int i = 0; i < 64; ++i) t[i] = c.quant_tbl_ptrs[n]->quantval[i];
            encoding.tables->quant.push_back(t);
        }
        jpeg_destroy_compress(&c);
    }
    const hsvadjust::JpegWriteOptions options{static_cast<int>(state.range(0)), static_cast<int>(state.range(1))};
    std::vector<std::uint8_t> out;
    out.reserve(photo.size() / 4);
    for (auto _ : state) {
        out.clear();
        hsvadjust::JpegStripWriter writer(
            [&](const std::uint8_t* d, std::size_t n) { out.insert(out.end(), d, d + n); }, {kWidth, kHeight, 3},
            encoding, {}, options);
        // Strips of 64 rows, as a libvips sink hands them.
        for (int y = 0; y < kHeight; y += 64)
            writer.AddRows(photo.data() + y * kRowBytes, kRowBytes, std::min(64, kHeight - y));
        writer.Finish();
    }
    state.counters["bytes"] = static_cast<double>(out.size());
}

const std::vector<std::uint8_t>& PhotoJpeg444() {
    static const std::vector<std::uint8_t> file = [] {
        const auto& photo = Photo();
        jpeg_compress_struct c{};
        jpeg_error_mgr err{};
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        unsigned char* buffer = nullptr;
        unsigned long size = 0;
        jpeg_mem_dest(&c, &buffer, &size);
        c.image_width = kWidth;
        c.image_height = kHeight;
        c.input_components = 3;
        c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        jpeg_set_quality(&c, kQuality, TRUE);
        c.comp_info[0].h_samp_factor = c.comp_info[0].v_samp_factor = 1;
        jpeg_start_compress(&c, TRUE);
        while (c.next_scanline < c.image_height) {
            JSAMPROW row = const_cast<JSAMPROW>(photo.data() + c.next_scanline * kRowBytes);
            jpeg_write_scanlines(&c, &row, 1);
        }
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        std::vector<std::uint8_t> bytes(buffer, buffer + size);
        std::free(buffer);
        return bytes;
    }();
    return file;
}

void BM_LibjpegOneDecoder(benchmark::State& state) {
    const auto& file = PhotoJpeg444();
    std::vector<std::uint8_t> rows(kRowBytes * kHeight);
    for (auto _ : state)
        hsvadjust::DecodeJpegRows(file.data(), file.size(), 0, kHeight, 3, rows.data(), kRowBytes);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
    state.counters["file_bytes"] = static_cast<double>(file.size());
}

void BM_BandIndex(benchmark::State& state) {
    const auto& file = PhotoJpeg444();
    for (auto _ : state) {
        auto source = hsvadjust::JpegBandSource::Index(file.data(), file.size());
        if (!source) state.SkipWithError("the photo was declined");
        benchmark::DoNotOptimize(source);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRowBytes * kHeight));
}

// Arguments: threads (0: all), MCU rows a band (0: the reader's default). The index is
// part of each run, on as many threads: a file is indexed once per decode.
void BM_ParallelReader(benchmark::State& state) {
    const auto& file = PhotoJpeg444();
    std::vector<std::uint8_t> strip(kRowBytes * 64);
    int bands = 0;
    for (auto _ : state) {
        auto source = hsvadjust::JpegBandSource::Index(file.data(), file.size(), nullptr,
                                                       static_cast<int>(state.range(0)));
        if (!source) {
            state.SkipWithError("the photo was declined");
            break;
        }
        hsvadjust::ParallelJpegReader reader(std::make_shared<hsvadjust::JpegBandSource>(std::move(*source)),
                                             {static_cast<int>(state.range(1)), static_cast<int>(state.range(0))});
        bands = reader.bands();
        for (int y = 0; y < kHeight; y += 64) reader.Read(strip.data(), kRowBytes, std::min(64, kHeight - y));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kRowBytes * kHeight));
    state.counters["bands"] = bands;
}

}  // namespace

BENCHMARK(BM_LibjpegOneDecoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_BandIndex)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ParallelReader)
    ->ArgNames({"threads", "bandMcuRows"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({8, 0})
    ->Args({0, 4})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_LibjpegOneEncoder)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_StripWriter)
    ->ArgNames({"threads", "bandMcuRows"})
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({0, 16})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);
