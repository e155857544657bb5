// The filter as one operation of a libvips pipeline: an image whose pixels are made, strip
// by strip, on libvips' worker threads as the saver pulls them. Each strip is copied into
// the output region (red and blue swapped: the filter takes blue first), run through the
// plug-in's C interface as an image of its own, and swapped back. The filter's arithmetic
// is per pixel, so the bytes are those of one run over the whole image.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <vips/vips8>

#include "codec/common/channel_order.h"
#include "pipeline/host_run.h"
#include "pipeline/vips_errors.h"

namespace hsvadjust {

class ErrorSink;

// What the strips share: read-only settings, the pixel count for the progress bar, and
// the first failure, which stops the others.
struct StripRun {
    const Plugin* plugin = nullptr;
    Parameters parameters;
    ErrorSink* errors = nullptr;  // where the decoders' errors on the workers go
    std::atomic<std::int64_t> pixelsDone{0};
    const std::uint64_t failedTilesBefore = FailedTiles();  // this process's, when the run began

    void Fail(int status, const std::string& why);
    bool Failed() const { return failed_.load(); }
    // The first failure: its status (1, or 130 when interrupted) and its text.
    int status() const;
    std::string why() const;

private:
    std::atomic<bool> failed_{false};
    mutable std::mutex mutex_;
    int status_ = 0;
    std::string why_;
};

// `rgb`: 3 bands of 8 bits. `mask`: 1 band of 8 bits, the same size (a pixel is adjusted
// where it is 128 or more), or none. The result holds `run` until it is closed.
vips::VImage FilterStrips(const vips::VImage& rgb, const std::optional<vips::VImage>& mask,
                          std::shared_ptr<StripRun> run);

// `image` as it is, each region made with the decoder's errors going to `run`'s sink: a
// region the decoder cannot make fails `run`, whichever thread asked for it. libvips'
// thread pool does not always carry a worker's failure back to the sink that pulls.
vips::VImage WatchDecoder(const vips::VImage& image, std::shared_ptr<StripRun> run);

// `height` rows of `width` RGB pixels from `from` adjusted into `pixels` (the same memory
// too) as a strip is: false, with `run` failed, where the plug-in refuses them.
// `mask`: the strip's 1-bit rows, or null.
bool FilterRows(StripRun& run, const std::uint8_t* from, std::size_t fromStride, std::uint8_t* pixels,
                std::size_t stride, std::int32_t width, std::int32_t height, const std::uint8_t* mask = nullptr);
// The same on rows already blue first, as the filter takes them, in place.
bool FilterBlueFirstRows(StripRun& run, std::uint8_t* pixels, std::size_t stride, std::int32_t width,
                         std::int32_t height, const std::uint8_t* mask = nullptr);

// The 1-bit mask rows of an 8-bit grey block, as the filter takes them.
void PackMask(const std::uint8_t* grey, std::size_t greyStride, std::int32_t width, std::int32_t height,
              std::uint8_t* bits);

}  // namespace hsvadjust
