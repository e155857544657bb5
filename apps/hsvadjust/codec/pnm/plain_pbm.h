// Plain PBM ("P1") read the way netpbm reads it: a pixel is a '0' or a '1', and white
// space or comments may stand between pixels but need not (libvips' reader wants them
// and misreads "0110..."). pipeline/image_load.cpp turns such a file into the binary PBM ("P4")
// of the same pixels, in memory, and hands that to libvips instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codec/input_bytes.h"

namespace hsvadjust {

struct BinaryPbm {
    std::vector<std::uint8_t> bytes;  // a whole P4 file
    std::string damage;               // else why the plain file cannot be read
};

// nullopt for an input that is no plain PBM; its header is assumed checked
// (CheckPnmLayout).
std::optional<BinaryPbm> PlainPbmAsBinary(const InputBytes& input);

}  // namespace hsvadjust
