// The BMP layout check: why a file cannot hold the pixels its header describes, read
// through InputBytes before a decoder sees the file.
#pragma once

#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

// For a BMP (by its "BM" signature): why the file cannot hold the pixels its header
// describes, or nullopt.
std::optional<std::string> CheckBmpLayout(const InputBytes& bytes);

}  // namespace hsvadjust
