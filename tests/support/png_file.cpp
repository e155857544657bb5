// WritePng and PngFileSink of png_file.h.
#include "support/png_file.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace hsvadjust {

void WritePng(const PngSink& sink, const PngHeader& header, const PngMetadata& metadata,
              const PngWriteOptions& options, const void* pixels, std::ptrdiff_t stride) {
    PngStripWriter writer(sink, header, metadata, options);
    // The image goes in as one block of rows; Finish is reached only if that did not throw.
    writer.AddRows(pixels, stride, header.height);
    writer.Finish();
}

PngSink PngFileSink(std::FILE* file, std::string name) {
    // The lambda owns the name but only borrows the FILE, so the file must stay open as long as
    // the sink is used.
    return [file, name = std::move(name)](const std::uint8_t* data, std::size_t size) {
        if (std::fwrite(data, 1, size, file) != size)
            throw std::runtime_error("cannot write " + name + ": " + std::strerror(errno));
    };
}

}  // namespace hsvadjust
