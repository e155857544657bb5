/*
 * Writes and reads the image description nodes through which host and filter tell each other about
 * pixel memory. CreateImageSetting builds a node's children as decimal text,
 * SetChannelsBitAllocation then fills the container it left empty, and GetOneImageSetting turns
 * the text back into numbers. All state lives in the nodes passed in.
 */
#include <memory>

#include "filter_base/image_filter_base.h"

namespace FilterSpace {

void ImageFilterBase::CreateImageSetting(xml_node* node, const std::u16string& pin_name, std::int32_t Width,
                                         std::int32_t Height, std::int32_t Stride, std::int32_t Packed,
                                         std::int32_t Interleaved, std::int32_t ChannelCount,
                                         std::int32_t PixelSize, std::intptr_t Data) {
    if (node == nullptr) return;
    // Old children must go first, or the appended ones would stand behind duplicates of the same
    // name.
    node->Dispose();
    // Appended directly: the list is empty, so there is nothing to look up.
    auto append = [node](const char16_t* tag, std::u16string value) {
        // Each child gets its parent link here; UpdateDestinationPointer follows it from Stride
        // back to the description to reach Data.
        node->children.push_back(std::make_unique<xml_node>(node, tag, u"", std::move(value)));
    };
    append(u"PinName", pin_name);
    append(u"Width", DecimalText(Width));
    append(u"Height", DecimalText(Height));
    append(u"Stride", DecimalText(Stride));
    append(u"Packed", DecimalText(Packed));
    append(u"Interleaved", DecimalText(Interleaved));
    append(u"ChannelCount", DecimalText(ChannelCount));
    append(u"PixelSize", DecimalText(PixelSize));
    append(u"Data", DecimalText(Data));
    append(u"ChannelsBitAllocation", u"");
}

void ImageFilterBase::SetChannelsBitAllocation(xml_node* node, std::int32_t Channel, std::int32_t BitAllocation) {
    if (node == nullptr) return;
    // Channel 2 with 8 bits becomes a child Channel2 holding 8; a second call for the same channel
    // overwrites that value.
    node->XmlSetChildValueByName(u"Channel" + DecimalText(Channel), BitAllocation);
}

// The order of the reads decides which code wins when several children are missing. Outputs read
// before the failure keep their new values, so after a code such as ImageStatusNoStride, Width and
// Height have already been replaced.
std::int32_t ImageFilterBase::GetOneImageSetting(const xml_node* node, std::int32_t& Width, std::int32_t& Height,
                                                 std::int32_t& Stride, std::int32_t& Packed,
                                                 std::int32_t& Interleaved, std::int32_t& ChannelCount,
                                                 std::int32_t& PixelSize, std::intptr_t& Data) {
    if (node == nullptr) return ImageStatusNoNode;
    if (!node->XmlGetChildValueByName(u"Width", Width)) return ImageStatusNoWidth;
    if (!node->XmlGetChildValueByName(u"Height", Height)) return ImageStatusNoHeight;
    if (!node->XmlGetChildValueByName(u"Stride", Stride)) return ImageStatusNoStride;
    if (!node->XmlGetChildValueByName(u"Packed", Packed)) return ImageStatusNoPacked;
    if (!node->XmlGetChildValueByName(u"Interleaved", Interleaved)) return ImageStatusNoInterleaved;
    if (!node->XmlGetChildValueByName(u"ChannelCount", ChannelCount)) return ImageStatusNoChannelCount;
    if (!node->XmlGetChildValueByName(u"PixelSize", PixelSize)) return ImageStatusNoPixelSize;
    // Read into a local, so that Data is assigned after a successful read and not before.
    std::intptr_t data = 0;
    if (!node->XmlGetChildValueByName(u"Data", data)) return ImageStatusNoData;
    Data = data;
    return ImageStatusOk;
}

}  // namespace FilterSpace
