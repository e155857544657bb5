// The top-level boxes of a file laid out as JPEG XL's container and JP2 are (a 32-bit
// length, or 1 and a 64-bit one, or 0 for a box to the file's end; then the type), read
// through InputBytes: the EXIF box of an input, which libvips' loaders of those formats
// do not read, taken as its bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

// The payload of the first top-level box of `type` (4 characters) whose payload starts
// with `prefix`, without the prefix; nullopt when there is none before the boxes stop
// adding up, or it is longer than `limit`.
std::optional<std::string> ReadTopLevelBox(const InputBytes& bytes, const char* type, const std::string& prefix,
                                           std::uint64_t limit);

}  // namespace hsvadjust
