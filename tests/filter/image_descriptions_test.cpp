/*
 * Pins how ImageFilterBase writes an image description into a tree node and how it edits the bit
 * counts kept per channel. The trees are built by hand and compared as rendered text, so a change
 * of order, name or value fails. Parent pointers are checked apart, as that text does not show
 * them.
 */
#include <gtest/gtest.h>

#include "support/host_tree.h"

#include "filter_base/image_filter_base.h"

namespace FilterSpace {
namespace {

TEST(CreateImageSetting, ReplacesChildrenWithTheTenInOrder) {
    xml_node root(nullptr, u"", u"", u"");
    root.XmlAddTag(u"InputImage0");
    xml_node& node = *root.children.back();
    // An old Width, a stray child and a nested one are planted here; a leftover of any would show
    // in the list.
    node.XmlSetChildValueByName(u"Width", 999);
    node.XmlSetChildValueByName(u"Stray", u"x", false);
    node.children.back()->XmlAddTag(u"Deep");

    const std::intptr_t address = static_cast<std::intptr_t>(0x7ffd00001234);
    ImageFilterBase::CreateImageSetting(&node, u"Input", 640, 480, 1920, 1, 1, 3, 24, address);
    EXPECT_EQ(testing::ChildList(node), u"PinName=Input;Width=640;Height=480;Stride=1920;Packed=1;Interleaved=1;"
                              u"ChannelCount=3;PixelSize=24;Data=" +
                                  DecimalText(address) + u";ChannelsBitAllocation=;");
    for (auto& c : node.children) {
        EXPECT_EQ(c->parent, &node);
        EXPECT_TRUE(c->attributes.empty());
    }
    EXPECT_TRUE(node.children.back()->children.empty());

    ImageFilterBase::CreateImageSetting(nullptr, u"Input", 1, 1, 1, 1, 1, 1, 1, 1);
}

TEST(SetChannelsBitAllocation, ChangesFirstMatchOrAppends) {
    xml_node bits(nullptr, u"ChannelsBitAllocation", u"", u"");
    bits.XmlSetChildValueByName(u"Channel0", 8);
    // Matching ignores case and stops at the first hit: channel1 takes the 5 while CHANNEL1 keeps
    // its 8.
    bits.children.emplace_back(std::make_unique<xml_node>(&bits, u"channel1", u"", u"8"));
    bits.children.emplace_back(std::make_unique<xml_node>(&bits, u"CHANNEL1", u"", u"8"));

    ImageFilterBase::SetChannelsBitAllocation(&bits, 1, 5);
    EXPECT_EQ(testing::ChildList(bits), u"Channel0=8;channel1=5;CHANNEL1=8;");

    ImageFilterBase::SetChannelsBitAllocation(&bits, 12, 16);
    EXPECT_EQ(testing::ChildList(bits), u"Channel0=8;channel1=5;CHANNEL1=8;Channel12=16;");
    EXPECT_EQ(bits.children.back()->parent, &bits);

    ImageFilterBase::SetChannelsBitAllocation(nullptr, 0, 8);
}

}  // namespace
}  // namespace FilterSpace
