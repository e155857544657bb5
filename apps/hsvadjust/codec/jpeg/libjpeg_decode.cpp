/*
 * Decodes a whole JPEG in memory to packed rows on the calling thread, with libjpeg's errors
 * turned into a jump and its warnings into a count. A failed decode returns no rows and leaves the
 * warning count at zero.
 */
#include "codec/jpeg/libjpeg_decode.h"

namespace hsvadjust {

void LibjpegErrors::Attach(jpeg_decompress_struct& d) {
    d.err = jpeg_std_error(&pub);
    // The cast back from `err` holds only while `pub` is the first member of LibjpegErrors.
    pub.error_exit = [](j_common_ptr c) { std::longjmp(reinterpret_cast<LibjpegErrors*>(c->err)->jump, 1); };
    pub.emit_message = [](j_common_ptr c, int level) {
        // libjpeg gives warnings level -1 and trace messages 0 or more, so traces are not counted.
        if (level < 0) ++reinterpret_cast<LibjpegErrors*>(c->err)->warnings;
    };
}

LibjpegDecode DecodeWithLibjpeg(const std::uint8_t* data, std::size_t size) {
    // Declared before setjmp: the jump back must skip no destructor.
    LibjpegDecode out;
    jpeg_decompress_struct d{};
    LibjpegErrors errors;
    errors.Attach(d);
    jpeg_create_decompress(&d);
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&d);
        out.rows.clear();
        out.failed = true;
        return out;
    }
    jpeg_mem_src(&d, data, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    d.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&d);
    const std::size_t rowBytes = static_cast<std::size_t>(d.output_width) * d.output_components;
    out.rows.resize(rowBytes * d.output_height);
    while (d.output_scanline < d.output_height) {
        JSAMPROW row = out.rows.data() + d.output_scanline * rowBytes;
        jpeg_read_scanlines(&d, &row, 1);
    }
    jpeg_finish_decompress(&d);
    jpeg_destroy_decompress(&d);
    // Read after the finish call, which may still warn while reading up to EOI.
    out.warnings = errors.warnings;
    return out;
}

}  // namespace hsvadjust
