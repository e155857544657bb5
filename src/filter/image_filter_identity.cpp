/*
 * Answers the host's questions about what the filter is and which pictures it takes. The getters
 * return constants, while GetSupportedFormats builds a tree with one input and one output
 * description and returns its marshalled bytes. Nothing is kept between calls.
 */
#include <initializer_list>
#include <utility>

#include "filter/image_filter.h"
#include "pallix/filter_abi.h"

namespace FilterSpace {

std::int32_t ImageFilter::GetAPIVersion() { return PALLIX_FILTER_API_VERSION; }

std::u16string ImageFilter::GetFilterName() { return u"Hue / Saturation / Value"; }

// "Lineáris szűrők"; escaped so that the source encoding cannot change it.
std::u16string ImageFilter::GetFilterGroupName() { return u"Line\u00e1ris sz\u0171r\u0151k"; }

std::int32_t ImageFilter::GetFilterVersion() { return 1000000; }

bool ImageFilter::CanLocalize() { return true; }

std::unique_ptr<std::uint8_t[]> ImageFilter::GetSupportedFormats() {
    xml_node root(nullptr, u"", u"", u"");
    root.XmlSetChildValueByName(u"InputImageCount", 1);
    root.XmlSetChildValueByName(u"OutputImageCount", 1);
    for (const auto& [tag, pin] : {std::pair{u"InputImage0", u"Input"}, std::pair{u"OutputImage0", u"Output"}}) {
        xml_node& image = *root.children.emplace_back(std::make_unique<xml_node>(&root, tag, u"", u""));
        // A pixel format, not an image: sizes and address are 0.
        CreateImageSetting(&image, pin, 0, 0, 0, 1, 1, 3, 24, 0);
        xml_node* bits = nullptr;
        // CreateImageSetting has just appended this child, empty; looked up before that call, bits
        // would stay null and SetChannelsBitAllocation would do nothing.
        image.XmlGetChildByName(bits, u"ChannelsBitAllocation");
        // Three channels of 8 bits add up to the PixelSize of 24.
        for (std::int32_t channel = 0; channel < 3; ++channel) SetChannelsBitAllocation(bits, channel, 8);
    }
    return root.XML_Tree_Marshal();
}

}  // namespace FilterSpace
