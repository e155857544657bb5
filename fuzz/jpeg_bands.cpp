// Fuzz target: the parallel JPEG reader's index and bands (apps/hsvadjust/codec/
// jpeg_bands.h, parallel_jpeg_reader.h) on any bytes.
//
// Whatever the bytes, Index reads inside them and their padding only. A file it takes
// must be one libjpeg decodes whole without a warning, and the reader's rows, in bands of
// one MCU row on two threads, must be that decode's bytes. The first byte chooses the
// skippers the index may use (1 to 4), the rest is the file.
#include <csetjmp>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "codec/parallel_jpeg_reader.h"
#include "fuzz_support.h"

using namespace FilterSpace::fuzzing;

namespace {

struct Errors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings;
};

// libjpeg's own decode of the whole file; false on an error or any warning.
bool DecodeWhole(const std::uint8_t* data, std::size_t size, std::vector<std::uint8_t>& rows) {
    jpeg_decompress_struct d{};
    Errors errors{};
    d.err = jpeg_std_error(&errors.pub);
    errors.pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1); };
    errors.pub.emit_message = [](j_common_ptr c, int level) {
        if (level < 0) ++reinterpret_cast<Errors*>(c->err)->warnings;
    };
    jpeg_create_decompress(&d);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&d);
        return false;
    }
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    const std::size_t rowBytes = static_cast<std::size_t>(d.output_width) * d.output_components;
    rows.resize(rowBytes * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = rows.data() + d.output_scanline * rowBytes;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    return errors.warnings == 0;
}

}  // namespace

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
    std::vector<std::uint8_t> expected;
    Check(DecodeWhole(file, bytes, expected), "a file the index takes decodes with a libjpeg warning or error");
    hsvadjust::ParallelJpegReader reader(std::make_shared<hsvadjust::JpegBandSource>(std::move(*source)), {1, 2});
    const std::size_t rowBytes = static_cast<std::size_t>(reader.width()) * reader.channels();
    std::vector<std::uint8_t> rows(rowBytes * static_cast<std::size_t>(reader.height()));
    reader.Read(rows.data(), static_cast<std::ptrdiff_t>(rowBytes), reader.height());
    Check(rows == expected, "the reader's rows differ from libjpeg's decode of the whole file");
    return 0;
}
