// Whole images through the PNG writer in one call, and a sink into a stdio file: what the
// PNG writer's tests and the PNG benchmark need around PngStripWriter, kept out of the
// codec because hsvadjust streams its rows and writes through its own output file.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

#include "codec/png/png_writer.h"

namespace hsvadjust {

// A whole image in one call: `header.height` rows from `pixels`, `stride` bytes apart.
void WritePng(const PngSink& sink, const PngHeader& header, const PngMetadata& metadata,
              const PngWriteOptions& options, const void* pixels, std::ptrdiff_t stride);

// A sink that appends to `file` and throws std::runtime_error naming `name` when it cannot.
PngSink PngFileSink(std::FILE* file, std::string name);

}  // namespace hsvadjust
