/*
 * Checks the image and mask descriptions in a settings tree before a run walks their memory.
 * CheckRun reads the input and output layouts, compares their sizes, then checks the mask; the
 * first problem found ends the checks and comes back as a sentence, and an empty string means
 * acceptance.
 */
#include "filter/image_checks.h"

#include <cstdlib>
#include <limits>

#include "filter_base/image_filter_base.h"
#include "platform/utf8.h"

namespace FilterSpace {

namespace {

std::string Name(const char16_t* name) { return Utf16ToUtf8(name); }
std::string Text(std::int64_t v) { return std::to_string(v); }

}  // namespace

std::string CheckImageLayout(const char16_t* name, const xml_node* node, ImageLayout& l) {
    const std::string n = Name(name);
    if (node == nullptr) return "the settings tree has no " + n + ".";
    // Fields are filled as they are read, so l may be only partly set when a refusal is returned.
    const std::int32_t code = ImageFilterBase::GetOneImageSetting(node, l.Width, l.Height, l.Stride, l.Packed,
                                                                  l.Interleaved, l.ChannelCount, l.PixelSize, l.Data);
    if (code != ImageStatusOk) return n + " is incomplete (status " + Text(code) + ").";
    if (l.Width < 1 || l.Height < 1)
        return n + " is " + Text(l.Width) + " x " + Text(l.Height) + " pixels: both must be at least 1.";
    // Multiplied in 64 bits, since the product itself may overflow: 65536 x 32768 is 2147483648,
    // one more than the limit.
    if (static_cast<std::int64_t>(l.Width) * l.Height > std::numeric_limits<std::int32_t>::max())
        return n + " has " + Text(static_cast<std::int64_t>(l.Width) * l.Height) +
               " pixels, more than the filter's 32-bit pixel counters hold.";
    // Bounding the channel count here also keeps the 32-bit product 8 * ChannelCount below from
    // overflowing.
    if (l.ChannelCount < 3 || l.ChannelCount > kMaxChannels)
        return n + " has " + Text(l.ChannelCount) + " channels: the filter needs 3 to " + Text(kMaxChannels) + ".";
    if (l.PixelSize != 8 * l.ChannelCount)
        return n + " has PixelSize " + Text(l.PixelSize) + " for " + Text(l.ChannelCount) +
               " channels: the filter needs 8 bits per channel (PixelSize " + Text(8 * l.ChannelCount) + ").";
    const std::int64_t rowBytes = static_cast<std::int64_t>(l.Width) * l.ChannelCount;
    // A negative stride passes if its magnitude is enough: 101 pixels of 3 channels need 303
    // bytes, so 304 and -304 pass and 300 does not.
    if (std::llabs(l.Stride) < rowBytes)
        return n + " has Stride " + Text(l.Stride) + ", shorter than its rows of " + Text(rowBytes) + " bytes.";
    return "";
}

std::string CheckMask(const xml_node& tree, std::int32_t width, std::int32_t height) {
    xml_node* mask = nullptr;
    if (!tree.XmlGetChildByName(mask, u"Mask")) return "";
    std::int32_t w = 0, h = 0;
    // Width must match exactly, while extra rows are accepted: for a 640 x 480 image a 640 x 500
    // mask passes, but 641 x 480 and 640 x 479 are refused.
    if (mask->XmlGetChildValueByName(u"Width", w) && w != width)
        return "the Mask is " + Text(w) + " pixels wide, the image " + Text(width) + ": its rows would not match.";
    if (mask->XmlGetChildValueByName(u"Height", h) && h < height)
        return "the Mask has " + Text(h) + " rows, fewer than the image's " + Text(height) + ".";
    return "";
}

std::string CheckRun(const xml_node& tree) {
    xml_node* input = nullptr;
    xml_node* output = nullptr;
    tree.XmlGetChildByName(input, u"InputImage0");
    tree.XmlGetChildByName(output, u"OutputImage0");
    ImageLayout in, out;
    if (std::string why = CheckImageLayout(u"InputImage0", input, in); !why.empty()) return why;
    if (std::string why = CheckImageLayout(u"OutputImage0", output, out); !why.empty()) return why;
    // The run keeps the output's size and reads the input at the same places.
    if (out.Width > in.Width || out.Height > in.Height)
        return "OutputImage0 is " + Text(out.Width) + " x " + Text(out.Height) + ", larger than InputImage0's " +
               Text(in.Width) + " x " + Text(in.Height) + ".";
    // The mask is measured against the input, even when the output is smaller.
    return CheckMask(tree, in.Width, in.Height);
}

}  // namespace FilterSpace
