// JPEG output at the speed of the machine: rows in, top to bottom, in bands of any size;
// a JPEG byte stream out through a sink. hsvadjust's saver is its user, from a libvips
// sink that hands it each strip on one thread, as it does PngStripWriter.
//
// How the pieces meet. JpegStripWriter checks everything it is given (codec/jpeg/jpeg_frame.h).
// For a baseline file it then has a libjpeg compressor (codec/jpeg/jpeg_compressor.h) start the
// whole image with a restart interval of one MCU row, write JFIF and the metadata
// segments, and code one row, which makes libjpeg write DQT, SOF, DHT, DRI and SOS; the
// writer sends everything up to the end of SOS (codec/jpeg/jpeg_scan.h) and drops the rest. The
// rows go to a ParallelJpeg (codec/jpeg/parallel_jpeg.h), which codes bands of whole MCU rows on
// its own threads as JPEGs of their own with the same tables and joins their scan data
// with renumbered RSTn markers; the pieces come back in order on the writer's thread,
// and Finish adds EOI. Only a few bands per thread are held at a time: memory does not
// grow with the image. Every MCU row is coded as one libjpeg encoder with the same
// settings and restart interval would code it, so the file decodes to the same pixels.
//
// A progressive file is one libjpeg compressor on the caller's thread, fed the rows as
// they come. libjpeg keeps the whole image's DCT coefficients until Finish: 2 bytes a
// sample of each component, 3 bytes a pixel at 4:2:0, 6 at 4:4:4, 2 for grey.
//
// Ownership: rows handed to AddRows are copied (or coded) before it returns. The sink is
// called only on the thread that calls the constructor, AddRows or Finish, with the
// file's bytes in order; it reports a failure by throwing, and that exception leaves the
// call unchanged. Every other error throws std::runtime_error with a one-line message.
// After an error the writer refuses further rows; its destructor joins its threads
// whatever happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/jpeg/jpeg_frame.h"
#include "codec/jpeg/parallel_jpeg.h"

namespace hsvadjust {

using JpegSink = std::function<void(const std::uint8_t* data, std::size_t size)>;

// Raw blocks, written after JFIF in this order; an empty one is not written.
struct JpegMetadata {
    // TIFF-structured EXIF ("II*\0" or "MM\0*"), with or without the "Exif\0\0" that
    // libvips carries: APP1 with that prefix, up to 65527 bytes of TIFF.
    std::vector<std::uint8_t> exif;
    std::string xmp;  // an XMP packet: APP1 "http://ns.adobe.com/xap/1.0/", up to 65504 bytes
    std::vector<std::uint8_t> icc;  // an ICC profile, in as many APP2 "ICC_PROFILE" chunks as needed
    // The APP13 payload whole ("Photoshop 3.0\0" and its 8BIM resources), as libvips
    // carries IPTC; up to 65533 bytes.
    std::vector<std::uint8_t> iptc;
    // The packet's extended part (codec/jpeg/jpeg_xmp.h) and its GUID, which the packet's
    // xmpNote:HasExtendedXMP names: cut into as many extension segments as it needs.
    std::string xmpExtended;
    std::string xmpGuid;
};

struct JpegWriteOptions {
    int threads = 0;      // 0: the processors this process may run on
    int bandMcuRows = 0;  // MCU rows a band; 0: about 300 KiB of samples each
};

class JpegStripWriter {
public:
    // Validates everything and writes the file up to the start of the scan data
    // (a progressive file: SOI and the metadata; libjpeg writes the rest at the end).
    JpegStripWriter(JpegSink sink, const JpegHeader& header, const JpegEncoding& encoding = {},
                    const JpegMetadata& metadata = {}, const JpegWriteOptions& options = {});
    ~JpegStripWriter();
    JpegStripWriter(const JpegStripWriter&) = delete;
    JpegStripWriter& operator=(const JpegStripWriter&) = delete;

    // `count` rows, each width * channels 8-bit samples, `stride` bytes from one row's
    // start to the next (negative for bottom-up memory).
    void AddRows(const void* rows, std::ptrdiff_t stride, int count);

    // Instead of AddRows, for a baseline file: every row made on the writer's threads, band
    // by band, where it is coded (ParallelJpeg::Make); nothing is copied or handed over.
    // False for a progressive file, which takes its rows through AddRows.
    bool MakesRows() const;
    void MakeRows(const std::vector<int>& bandRows, const ParallelJpeg::BandMaker& make);

    // Writes the rest of the scan and EOI; every row must have been added.
    void Finish();

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace hsvadjust
