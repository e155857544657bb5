// One block of pixels through the plug-in as a Pallix host drives it: the run tree over
// the host's own memory, the negotiated output checked against the block, ExecuteFilter,
// and every buffer the plug-in handed over given back. Part of hsv_host.
//
// Blocks are 24-bit, blue first in memory, rows `stride` bytes apart, and every run is in
// place: the filter writes over the block it was given, so pixels outside a mask stay as
// they were. The block, its mask and the counters stay the caller's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "host/host_tree.h"
#include "host/parameters.h"
#include "host/plugin.h"

namespace PallixHost {

struct Block {
    std::uint8_t* pixels = nullptr;
    std::int32_t width = 0, height = 0, stride = 0;
    const std::uint8_t* mask = nullptr;  // PALLIX_MASK_ROW_BYTES(width) per row, or null
};

// The run tree of an in-place run over `block`; counters and the multi-core switch are
// left to the caller.
RunTree TreeFor(const Block& block, const Parameters& parameters);

// Where the negotiated settings put the output, or the problem that makes them unusable.
struct NegotiatedOutput {
    std::intptr_t data = 0;
    std::int32_t stride = 0;
    std::string problem;  // "" when the output is the block's size and shape
};

NegotiatedOutput CheckOutput(const xml_node& negotiated, const Block& block);

// Output memory the filter allocated instead of writing over the block (it should not,
// for an in-place run): held to be copied from and then released. Null when the output
// is the block itself.
std::unique_ptr<PluginBuffer> AllocatedOutput(const Plugin& plugin, const NegotiatedOutput& out, const Block& block);

// Copies an allocated output into the block, row by row.
void CopyBack(const NegotiatedOutput& out, const Block& block);

// The parameters the negotiation settled on; those it left out keep `wished`.
Parameters NegotiatedParameters(const xml_node& negotiated, const Parameters& wished);

struct RunResult {
    enum class Status {
        kDone,
        kRefused,  // no usable settings: the block was not touched
        kFailed,   // ExecuteFilter failed: the block may be partly written
    };
    Status status = Status::kDone;
    std::string text;  // why, when not done

    bool done() const { return status == Status::kDone; }
};

// `block` as an image of its own: silent negotiation, then ExecuteFilter, on the calling
// thread alone (a host that runs blocks on several threads does its own sharing out).
// The counters are the run's own; the caller counts whole blocks.
RunResult RunBlock(const Plugin& plugin, const Parameters& parameters, const Block& block);

}  // namespace PallixHost
