/*
 * Reads an image description node into separate output variables, stopping at the first child that
 * is absent and returning a status that identifies it.
 */
#include "filter/image_filter_base.h"

namespace FilterSpace {

std::int32_t ImageFilterBase::GetOneImageSetting(const xml_node* node, std::int32_t& Width, std::int32_t& Height,
                                                 std::int32_t& Stride, std::int32_t& Packed,
                                                 std::int32_t& Interleaved, std::int32_t& ChannelCount,
                                                 std::int32_t& PixelSize, std::intptr_t& Data) {
    if (node == nullptr) return ImageStatusNoNode;
    // The order of the reads decides which code is reported: a node lacking both Stride and Data
    // returns 12, with Width and Height already written.
    if (!node->XmlGetChildValueByName(u"Width", Width)) return ImageStatusNoWidth;
    if (!node->XmlGetChildValueByName(u"Height", Height)) return ImageStatusNoHeight;
    if (!node->XmlGetChildValueByName(u"Stride", Stride)) return ImageStatusNoStride;
    if (!node->XmlGetChildValueByName(u"Packed", Packed)) return ImageStatusNoPacked;
    if (!node->XmlGetChildValueByName(u"Interleaved", Interleaved)) return ImageStatusNoInterleaved;
    if (!node->XmlGetChildValueByName(u"ChannelCount", ChannelCount)) return ImageStatusNoChannelCount;
    if (!node->XmlGetChildValueByName(u"PixelSize", PixelSize)) return ImageStatusNoPixelSize;
    // Read into a local first, so the caller's Data changes only when the whole description was
    // read.
    std::intptr_t data = 0;
    if (!node->XmlGetChildValueByName(u"Data", data)) return ImageStatusNoData;
    Data = data;
    return ImageStatusOk;
}

}  // namespace FilterSpace
