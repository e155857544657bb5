// hsvadjust's side of the plug-in: finding and checking it, describing it, settling the
// parameters and running the whole image at once; the run of one block is the host library's (host/block_run.h).
//
// Pixels handed to the filter are 24-bit, blue first in memory, rows `stride` bytes
// apart. Every run is in place: the filter writes over the block it was given, so pixels
// outside a mask stay as they were.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "host/block_run.h"
#include "host/plugin.h"
#include "pipeline/settings_file.h"

namespace hsvadjust {

using PallixHost::Block;
using PallixHost::Plugin;

// The plug-in to load: `option` when given, else $HSVFILTER_PLUGIN, else
// libhsvfilter.so beside the executable, else ../lib/libhsvfilter.so from it, else (in
// an installed host) the installed plug-in, first relative to the executable, then at
// its installed path.
std::string ResolvePluginPath(const std::string& option);

// Loads it; throws Failure on any miss.
std::unique_ptr<Plugin> LoadFilterPlugin(const std::string& path);

// Fails unless the plug-in speaks this interface version and accepts one 24-bit,
// 3 x 8-bit interleaved input and output. Installs the host's message handler.
void CheckSupportedFormats(const Plugin& plugin);

// The identity and the supported-format tree in the text form, for --info.
std::string DescribePlugin(const Plugin& plugin);

// The silent negotiation alone, on a one-row image `width` wide: refuses early what
// every strip would refuse, and settles the parameters the strips then use.
void SettleParameters(const Plugin& plugin, const std::string& name, std::int32_t width, Parameters& parameters);

struct WholeRunOptions {
    bool dialog = false;       // let the user choose in the filter's dialog
    bool multiCore = true;     // Pallix!Enabled
    bool progressBar = false;  // draw the bar on standard error
};

// The whole image in one run (the dialog's preview pans over all of it). `parameters`
// in: the host's wish, out: what the negotiation settled on. Throws Failure (status 3
// when the dialog was cancelled, 130 when interrupted).
void RunWholeImage(const Plugin& plugin, const std::string& name, const Block& image, Parameters& parameters,
                   const WholeRunOptions& options);

}  // namespace hsvadjust
