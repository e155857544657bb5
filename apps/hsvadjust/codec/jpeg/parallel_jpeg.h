// A baseline JPEG's scan coded on every core, the way pigz compresses a file: rows come
// in top to bottom and are cut into bands of whole MCU rows; a worker codes each band
// as a JPEG of its own (codec/jpeg/jpeg_compressor.h) with the frame's tables, the standard
// Huffman tables and a restart interval of one MCU row, so that each MCU row is coded
// exactly as one encoder would code it. Its scan data is cut out (codec/jpeg/jpeg_scan.h), its RSTn
// markers renumbered from its first MCU row, and the marker that joins it to the band
// above put in front.
//
// The JPEG writer owns one per baseline image and writes the frame's header before it
// and EOI after it. Add and Finish run on the writer's thread, and so does `output`,
// which receives the joined scan in image order. At most a few bands per thread are in
// flight: Add waits for the oldest when that many are. Threads start with the first full
// band and are joined by Finish or the destructor, whatever happened. A failure throws
// from Add or Finish and leaves the object spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "codec/jpeg/jpeg_frame.h"

namespace hsvadjust {

struct JpegBands {
    int mcuRows = 0;  // MCU rows a band; 0: about 300 KiB of samples each
    int threads = 0;  // 0: the processors this process may run on
};

class ParallelJpeg {
public:
    using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;

    // `encoding` must not be progressive.
    ParallelJpeg(const JpegHeader& header, const JpegEncoding& encoding, const JpegBands& bands, Output output);
    ~ParallelJpeg();
    ParallelJpeg(const ParallelJpeg&) = delete;
    ParallelJpeg& operator=(const ParallelJpeg&) = delete;

    // `count` rows, `stride` bytes apart, copied or coded before Add returns (rows enough
    // for a band a thread are coded where they are, and Add waits for them); all together no
    // more than the header's height.
    void Add(const std::uint8_t* rows, std::ptrdiff_t stride, int count);

    // Instead of Add: bands of `bandRows[i]` rows each (whole MCU rows but the last), every
    // band's rows made on the thread that codes it by `make(i, worker, rows, stride)`, with
    // `worker` that thread's number below the thread count (state of its own for each).
    // `make` may throw; its failure throws here. Then Finish.
    using BandMaker = std::function<void(std::size_t band, int worker, std::uint8_t* rows, std::ptrdiff_t stride)>;
    void Make(const std::vector<int>& bandRows, const BandMaker& make);

    // After the last row: delivers the rest of the scan data (EOI is the caller's).
    void Finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
