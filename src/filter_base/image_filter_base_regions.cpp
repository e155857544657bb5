#include <cstddef>
#include <cstring>

#include "filter_base/image_filter_base.h"
#include "kernel/region.h"

namespace FilterSpace {

namespace {

// Row offsets in address width: a row index times a stride can pass 32 bits.
void CopyBlock(std::intptr_t inData, std::int32_t inStride, std::intptr_t outData, std::int32_t outStride,
               std::int32_t bytesPerPixel, const Region& block) {
    const std::ptrdiff_t rowBytes = static_cast<std::ptrdiff_t>(block.width) * bytesPerPixel;
    // A pixel size below one byte leaves nothing to copy; a negative one must not become
    // a huge length.
    if (rowBytes <= 0) return;
    auto* source = reinterpret_cast<const std::uint8_t*>(inData) +
                   static_cast<std::ptrdiff_t>(block.y) * inStride +
                   static_cast<std::ptrdiff_t>(block.x) * bytesPerPixel;
    auto* destination = reinterpret_cast<std::uint8_t*>(outData);
    for (std::int32_t row = 0; row < block.height; ++row) {
        std::memcpy(destination, source, static_cast<std::size_t>(rowBytes));
        source += inStride;
        destination += outStride;
    }
}

}  // namespace

bool ImageFilterBase::GetMaskPtr(const xml_node* tree, std::intptr_t& mask) {
    if (tree == nullptr) return false;
    xml_node* node = nullptr;
    if (!tree->XmlGetChildByName(node, u"Mask")) {
        mask = 0;
        return true;
    }
    std::intptr_t data = 0;
    if (!node->XmlGetChildValueByName(u"Data", data)) {
        mask = 0;
        return false;
    }
    mask = data;
    return true;
}

void ImageFilterBase::ClipImage(const filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                                std::int32_t sh) {
    if (settings == nullptr || settings->InPixelSize != settings->OutPixelSize) return;
    if (settings->Width < 1 || settings->Height < 1) return;
    const Region block = ClampRegion(settings->Width, settings->Height, sx, sy, sw, sh);
    CopyBlock(settings->InData, settings->InStride, settings->OutData, settings->OutStride,
              settings->InChannelCount, block);
}

void ImageFilterBase::ClipImage(const xml_node* tree, std::int32_t sx, std::int32_t sy, std::int32_t sw,
                                std::int32_t sh) {
    if (tree == nullptr) return;
    xml_node* input = nullptr;
    xml_node* output = nullptr;
    if (!tree->XmlGetChildByName(input, u"InputImage0") || !tree->XmlGetChildByName(output, u"OutputImage0"))
        return;

    // Width and Height are shared: the output's, read second, bound the rectangle.
    std::int32_t W = 0, H = 0;
    std::int32_t inStride = 0, inPacked = 0, inInterleaved = 0, inChannels = 0, inPixelSize = 0;
    std::int32_t outStride = 0, outPacked = 0, outInterleaved = 0, outChannels = 0, outPixelSize = 0;
    std::intptr_t inData = 0, outData = 0;
    if (GetOneImageSetting(input, W, H, inStride, inPacked, inInterleaved, inChannels, inPixelSize, inData) !=
        ImageStatusOk)
        return;
    if (GetOneImageSetting(output, W, H, outStride, outPacked, outInterleaved, outChannels, outPixelSize,
                           outData) != ImageStatusOk)
        return;
    if (inData == 0 || outData == 0) return;
    // ChannelCount is not compared: the bytes of a pixel are copied whatever they mean.
    if (inPacked != outPacked || inInterleaved != outInterleaved || inPixelSize != outPixelSize) return;

    if (W < 1 || H < 1) return;
    const Region block = ClampRegion(W, H, sx, sy, sw, sh);
    CopyBlock(inData, inStride, outData, outStride, inPixelSize / 8, block);
}

void ImageFilterBase::UpdateDestinationPointer(xml_node* tree, std::int32_t stride, std::intptr_t data) {
    if (tree == nullptr) return;
    xml_node* node = nullptr;
    if (!tree->XmlGetChildByName(node, u"OutputImage0") || !node->XmlGetChildByName(node, u"Stride")) return;
    node->XmlSetIntValue(stride);
    // The description is reached back through the Stride node; a node that was built
    // without a parent link has no description to follow to, and only the stride changes.
    xml_node* description = node->parent;
    if (description != nullptr && description->XmlGetChildByName(node, u"Data")) node->XmlSetIntPtrValue(data);
}

}  // namespace FilterSpace
