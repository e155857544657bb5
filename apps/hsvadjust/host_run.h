// One run of the filter on one image, the way a Pallix host drives it: check the
// supported formats, build the host tree over the host's own pixel memory, counters and
// kill flag, negotiate (CreateFilterSettings), execute, and hand back the adjusted
// pixels. The run is in place: the filter writes over the host's converted copy of the
// input, so pixels outside a mask stay as they were.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image_io.h"
#include "plugin.h"
#include "settings_file.h"

namespace hsvadjust {

struct RunOptions {
    bool dialog = false;        // let the user choose in the filter's dialog
    bool multiCore = true;      // Pallix!Enabled
    bool progressBar = false;   // draw the bar on standard error
    const std::vector<std::uint8_t>* mask = nullptr;  // 1-bit plane of the image's size, or null
};

// Fails unless the plug-in accepts one 24-bit, 3 x 8-bit interleaved input and output.
void CheckSupportedFormats(const Plugin& plugin);

// Adjusts `image.pixels` in place; `parameters` in: the host's wish, out: what the
// negotiation settled on. Throws Failure (status 3 when the dialog was cancelled, 130
// when interrupted).
void RunFilter(const Plugin& plugin, const std::string& name, LoadedImage& image, Parameters& parameters,
               const RunOptions& options);

// The identity and the supported-format tree in the text form, for --info.
std::string DescribePlugin(const Plugin& plugin);

}  // namespace hsvadjust
