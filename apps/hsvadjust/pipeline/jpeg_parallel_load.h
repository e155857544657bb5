// Baseline JPEG pixels from the parallel reader (codec/jpeg/parallel_jpeg_reader.h) instead of
// libvips' one-thread decoder. libvips still opens the file: its image supplies the
// header and every piece of metadata (EXIF, ICC, XMP, orientation, resolution), and only
// the pixels come from the reader, which gives the same bytes. OpenImage calls it for
// every JPEG; the reader takes only files it is sure of, and for any other the image
// libvips opened stays the one used, with all its own checks.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <thread>
#include <vips/vips8>

#include "codec/input_bytes.h"
#include "codec/jpeg/jpeg_bands.h"
#include "codec/jpeg/parallel_jpeg_reader.h"

namespace hsvadjust {

// The file read and its scan indexed for the reader, on threads of their own, while
// libvips opens the same file: a few milliseconds of every JPEG's open. The bytes must
// stay readable until Take or the destructor, which waits for the work.
class JpegBandsAhead {
public:
    explicit JpegBandsAhead(const InputBytes& bytes);
    ~JpegBandsAhead();
    JpegBandsAhead(const JpegBandsAhead&) = delete;
    JpegBandsAhead& operator=(const JpegBandsAhead&) = delete;

    // The index, once done (nullopt where the reader declines the file, or it was taken);
    // what the work threw is thrown here.
    std::optional<JpegBandSource> Take();

private:
    std::optional<JpegBandSource> source_;
    std::exception_ptr error_;
    std::thread work_;
};

// The reader's image, and for a sequential one its bands and reader: a writer may decode
// the bands itself instead (pipeline/image_save.h), and the reader starts only if it is
// to read them (its first strip starts it too).
struct ParallelJpegImage {
    vips::VImage image;
    std::shared_ptr<const JpegBandSource> bands;
    std::shared_ptr<ParallelJpegReader> reader;
};

// `loaded`: jpegload's image of `bytes`, not yet pulled. An image of the same header and
// metadata, or nullopt when the reader declines: sequential (to be read top to bottom),
// or with `whole` decoded here into memory, for a pipeline that reads rows out of order.
// `ahead`: the same file's index begun before the open, or null to index it here.
std::optional<ParallelJpegImage> DecodeJpegInParallel(const vips::VImage& loaded, const InputBytes& bytes, bool whole,
                                                      JpegBandsAhead* ahead = nullptr);

}  // namespace hsvadjust
