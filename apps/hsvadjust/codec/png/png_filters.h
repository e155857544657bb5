// PNG's row filters as libpng chooses among them: for each row, the filter whose output
// has the smallest sum of absolute (signed) bytes, ties kept by the earlier filter in
// libpng's order (None, Sub, Up, Average, Paeth). The deflate workers of
// codec/png/parallel_deflate.cpp call FilterRow once per row; it never sees a thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hsvadjust {

// Writes the filter type and the filtered row to out[0..n]: `row` and `above` are `n`
// bytes of samples in PNG byte order (`above` all zeros for the image's first row), `bpp`
// the bytes of one pixel. Not `adaptive`: filter type None, the row as it is. `scratch`
// holds 2 * n bytes.
void FilterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp, bool adaptive,
               std::uint8_t* out, std::uint8_t* scratch);

}  // namespace hsvadjust
