// A WebP's encoder settings an input was written with that libvips does not report, so that
// hsvadjust writes its output like it (pipeline/image_load.cpp probes each input once;
// the saver reads the results). Headers only, through InputBytes.
#pragma once

#include "codec/input_bytes.h"

namespace hsvadjust {

// True for a WebP whose (first) image is VP8L, the lossless coding.
bool IsLosslessWebp(const InputBytes& bytes);

}  // namespace hsvadjust
