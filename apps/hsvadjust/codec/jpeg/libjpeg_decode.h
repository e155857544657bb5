// libjpeg's error manager as every decoder here needs it: an error jumps back to the
// caller's setjmp instead of exiting, and a warning (corrupt data, extraneous bytes) is
// counted, since a file that warns is not the clean one the band decoder can split. And
// libjpeg's own one-thread decode of a whole file, the reference the band decoder's rows
// must equal.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
// jpeglib.h needs size_t and FILE declared before it.
#include <jpeglib.h>

#include <vector>

namespace hsvadjust {

struct LibjpegErrors {
    jpeg_error_mgr pub;
    std::jmp_buf jump;
    int warnings = 0;

    // Becomes `d`'s error manager; call before jpeg_create_decompress.
    void Attach(jpeg_decompress_struct& d);
};

struct LibjpegDecode {
    std::vector<std::uint8_t> rows;  // output_components bytes a pixel, rows packed
    int warnings = 0;
    bool failed = false;  // an error: no rows
};

// The whole file at libjpeg's default output colour space, with the accurate DCT.
LibjpegDecode DecodeWithLibjpeg(const std::uint8_t* data, std::size_t size);

}  // namespace hsvadjust
