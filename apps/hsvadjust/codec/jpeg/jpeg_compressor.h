// One libjpeg-turbo compressor, made safe to call from C++: libjpeg's errors leave it by
// longjmp (never exit()) and come out as std::runtime_error with libjpeg's one line; an
// exception thrown by the output comes out as itself; the libjpeg object is released on
// every path. The JPEG writer uses one for the frame's header and for a progressive
// file, and its band workers (codec/jpeg/parallel_jpeg.h) one each, reused from band to band.
//
// A compressor belongs to one thread at a time. After a failure it is aborted and may
// Start again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

#include "codec/jpeg/jpeg_frame.h"

namespace hsvadjust {

class JpegCompressor {
public:
    // Receives the coded bytes in order, in pieces of up to 64 KiB.
    using Output = std::function<void(const std::uint8_t* data, std::size_t size)>;

    JpegCompressor();
    ~JpegCompressor();
    JpegCompressor(const JpegCompressor&) = delete;
    JpegCompressor& operator=(const JpegCompressor&) = delete;

    // Begins an image of the header's width and `rows` rows, coded as `encoding` says
    // (a band is an image of its own rows), and writes SOI and JFIF APP0. With
    // `restartEachMcuRow` every MCU row is its own restart interval.
    void Start(const JpegHeader& header, int rows, const JpegEncoding& encoding, bool restartEachMcuRow,
               Output output);
    // Between Start and the first rows: one marker segment (APPn and its payload), or
    // an ICC profile in as many APP2 segments as it needs.
    void WriteMarker(int marker, const std::uint8_t* data, std::size_t size);
    void WriteIccProfile(const std::uint8_t* data, std::size_t size);
    // Rows `stride` bytes apart, width * channels samples each.
    void WriteRows(const std::uint8_t* rows, std::ptrdiff_t stride, int count);
    // Hands what libjpeg has written so far to the output.
    void Flush();
    // Writes the rest and EOI; every row must have been written.
    void Finish();
    // Drops the image begun; the compressor may Start again.
    void Abort();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
