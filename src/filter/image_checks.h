// The host's image descriptions checked once, where they enter: the negotiation and the
// run refuse any layout the kernel and the executors could not walk inside the memory
// the host described. Each refusal is one sentence a host can show.
#pragma once

#include <cstdint>
#include <string>

#include "record/filtersettings.h"
#include "tree/xml_node.h"

namespace FilterSpace {

struct ImageLayout {
    std::int32_t Width = 0, Height = 0, Stride = 0, Packed = 0, Interleaved = 0, ChannelCount = 0, PixelSize = 0;
    std::intptr_t Data = 0;
};

// The most channels a pixel may have: far beyond any real format, and small enough that
// a row's bytes stay within 64 bits for every width.
constexpr std::int32_t kMaxChannels = 64;

// "" when the description is complete and walkable: Width and Height of at least 1 with
// a product within 32 bits, at least 3 channels of 8 bits each (PixelSize 8 x
// ChannelCount), and |Stride| at least a row's bytes. `name` starts the sentence.
std::string CheckImageLayout(const char16_t* name, const xml_node* node, ImageLayout& layout);

// A mask may say its size (Width, Height); when it does, its rows must be the image's
// and there must be as many.
std::string CheckMask(const xml_node& tree, std::int32_t width, std::int32_t height);

// The tree of a run: both descriptions walkable, an output no larger than the input, a
// mask that covers the image.
std::string CheckRun(const xml_node& tree);

}  // namespace FilterSpace
