// Fuzz target: the parallel JPEG reader's index and bands (apps/hsvadjust/codec/
// codec/jpeg/jpeg_bands.h, codec/jpeg/parallel_jpeg_reader.h) on any bytes.
//
// Whatever the bytes, Index reads inside them and their padding only. A file it takes
// must be one libjpeg decodes whole without a warning, and the reader's rows, in bands of
// one MCU row on two threads, must be that decode's bytes. The first byte chooses the
// skippers the index may use (1 to 4), the rest is the file.
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/jpeg/libjpeg_decode.h"
#include "codec/jpeg/parallel_jpeg_reader.h"
#include "fuzz_support.h"

using namespace FilterSpace::fuzzing;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const int threads = 1 + data[0] % 4;
    const std::uint8_t* file = data + 1;
    const std::size_t bytes = size - 1;
    auto source = hsvadjust::JpegBandSource::Index(file, bytes, nullptr, threads);
    if (!source) return 0;
    // Large pictures from tiny files cost time, not coverage.
    const auto& layout = source->layout();
    if (static_cast<std::uint64_t>(layout.width) * static_cast<std::uint64_t>(layout.height) > (1u << 22)) return 0;
    const hsvadjust::LibjpegDecode expected = hsvadjust::DecodeWithLibjpeg(file, bytes);
    Check(!expected.failed && expected.warnings == 0, "a file the index takes decodes with a libjpeg warning or error");
    hsvadjust::ParallelJpegReader reader(std::make_shared<hsvadjust::JpegBandSource>(std::move(*source)), {1, 2});
    const std::size_t rowBytes = static_cast<std::size_t>(reader.width()) * reader.channels();
    std::vector<std::uint8_t> rows(rowBytes * static_cast<std::size_t>(reader.height()));
    reader.Read(rows.data(), static_cast<std::ptrdiff_t>(rowBytes), reader.height());
    Check(rows == expected.rows, "the reader's rows differ from libjpeg's decode of the whole file");
    return 0;
}
