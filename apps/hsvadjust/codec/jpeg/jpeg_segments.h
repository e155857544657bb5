// The marker segments of a JPEG's header, walked once for every reader of it (the encoder
// settings, the extended XMP, the EXIF segment of our own output): fill bytes and
// stand-alone markers skipped, up to the first scan or the end of the image.
#pragma once

#include <cstdint>
#include <functional>

#include "codec/input_bytes.h"

namespace hsvadjust {

struct JpegSegment {
    std::uint8_t marker = 0;  // the byte after 0xff
    std::uint64_t at = 0;     // where the payload (after the length) starts
    std::size_t size = 0;     // the payload's bytes
};

// Calls `visit` for each segment whose payload lies wholly inside `bytes`, until it
// returns false; `limit` bounds the markers and fill bytes looked at. False when `bytes`
// does not start as a JPEG.
bool ForEachJpegSegment(const InputBytes& bytes, int limit, const std::function<bool(const JpegSegment&)>& visit);

}  // namespace hsvadjust
