// The PNM layout check: a header read as the decoders read it, and the samples it
// announces held against the file's size, through InputBytes before a decoder sees it.
#pragma once

#include <optional>
#include <string>

#include "codec/input_bytes.h"

namespace hsvadjust {

// For a binary or plain PNM (P1 to P6 by its signature): why its header is not a sound
// one (every number a positive decimal, a maxval of 1 to 65535) or why the file cannot
// hold the samples it announces, or nullopt.
std::optional<std::string> CheckPnmLayout(const InputBytes& bytes);

}  // namespace hsvadjust
