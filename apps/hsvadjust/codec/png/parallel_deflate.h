// The image data of a PNG compressed on every core, the way pigz compresses a file: rows
// come in top to bottom and are cut into strips; each strip is filtered (codec/png/png_filters.h)
// and deflated by a worker as a raw deflate stream primed with the 32 KiB of filtered
// data before it and ended on a byte boundary, so that the pieces, joined in order, are
// one deflate stream, and their Adler-32s combine into the stream's.
//
// The PNG writer owns one per image. Add and Finish run on its thread, and so does
// `output`, which receives the compressed pieces in image order. At most a few strips
// per thread are in flight: Add waits for the oldest when that many are. The threads
// start when the first strip is full and are joined by Finish or the destructor,
// whatever happened. A failure (zlib's, or an exception from `output`) throws from Add
// or Finish and leaves the object spent: destroy it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

namespace hsvadjust {

struct DeflateRows {
    std::size_t rowBytes = 0;    // one row's samples in bytes, without the filter byte
    std::size_t pixelBytes = 0;  // how far back Sub, Average and Paeth look
    int rows = 0;                // in the whole image
    bool filter = true;          // libpng's adaptive filters; false: every row filter None
    bool swapBytePairs = false;  // 16-bit samples in memory of the other byte order
    int level = 6;               // zlib's
    int strategy = 0;            // zlib's (Z_FILTERED for filtered rows)
    int stripRows = 0;           // 0: about 256 KiB of samples a strip
    int threads = 0;             // 0: the processors this process may run on
};

class ParallelDeflate {
public:
    using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;

    ParallelDeflate(const DeflateRows& rows, Output output);
    ~ParallelDeflate();
    ParallelDeflate(const ParallelDeflate&) = delete;
    ParallelDeflate& operator=(const ParallelDeflate&) = delete;

    // `count` rows, `stride` bytes apart (negative for bottom-up memory), copied before
    // Add returns; all together no more than `rows`.
    void Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count);

    // After the last row: delivers the rest of the stream (which ends with the final
    // block) and returns the Adler-32 of the filtered rows.
    std::uint32_t Finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
