/*
 * Pins what the filter tells a host about itself: its version numbers and names, and the
 * marshalled tree of image formats it accepts. The tree is checked as raw bytes with fixed record
 * sizes, as rendered text after parsing, and through GetOneImageSetting, the reader for image
 * nodes. A change to a node name, value or order therefore shows up in at least one of these
 * views.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/image_filter.h"

namespace FilterSpace {
namespace {

// name=value, children in braces, depth-first.
std::u16string Render(const xml_node& n) {
    // Recurses depth-first and puts a semicolon after each child, the last one included, so a node
    // X with one child Width of 0 renders as X={Width=0;}.
    std::u16string out = n.name + u"=" + n.value;
    if (!n.attributes.empty()) out += u"[" + n.attributes + u"]";
    if (!n.children.empty()) {
        out += u"{";
        for (auto& c : n.children) out += Render(*c) + u";";
        out += u"}";
    }
    return out;
}

// Reads the leading length of a marshalled buffer. The length doesn't count its own four bytes;
// memcpy avoids any alignment demand on the buffer.
std::int32_t ReadSize(const std::uint8_t* buffer) {
    std::int32_t p;
    std::memcpy(&p, buffer, 4);
    return p;
}

TEST(Identity, ConstantAnswers) {
    EXPECT_EQ(ImageFilter::GetAPIVersion(), 1020000);
    EXPECT_EQ(ImageFilter::GetFilterVersion(), 1000000);
    EXPECT_EQ(ImageFilter::GetFilterName(), u"Hue / Saturation / Value");
    const std::u16string group = ImageFilter::GetFilterGroupName();
    // Spelled as code units, so the accented letters don't depend on the encoding of the source
    // file.
    const std::u16string expected = {u'L', u'i', u'n', u'e', 0x00E1, u'r', u'i', u's', u' ',
                                     u's', u'z', 0x0171, u'r', 0x0151, u'k'};
    EXPECT_EQ(group, expected);
    EXPECT_TRUE(ImageFilter::CanLocalize());
}

TEST(SupportedFormats, BufferSizesAndRecords) {
    auto buffer = ImageFilter::GetSupportedFormats();
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(ReadSize(buffer.get()), 1122);

    xml_node root(buffer.get());
    // Fatal on failure, because the next lines index children 2 and 3; the two count nodes come
    // first.
    ASSERT_EQ(root.children.size(), 4u);
    const xml_node& input = *root.children[2];
    const xml_node& output = *root.children[3];
    EXPECT_EQ(input.DangerousGetSize(), 502);
    // Four bytes more than the input record: the node name and the PinName value are each one
    // letter longer, at two bytes a letter.
    EXPECT_EQ(output.DangerousGetSize(), 506);

    // The records lie in the buffer byte for byte as the copies marshal them: after the
    // root's 16 bytes and the two count records (48 and 50 bytes).
    auto inputCopy = input.XML_Tree_Marshal();
    auto outputCopy = output.XML_Tree_Marshal();
    // Skipping the length field of each copy leaves the bare record. The input record starts at 4
    // + 16 + 48 + 50 = 118, the output record at 118 + 502 = 620.
    EXPECT_EQ(std::memcmp(buffer.get() + 4 + 16 + 48 + 50, inputCopy.get() + 4, 502), 0);
    EXPECT_EQ(std::memcmp(buffer.get() + 4 + 16 + 48 + 50 + 502, outputCopy.get() + 4, 506), 0);
    EXPECT_EQ(4 + 16 + 48 + 50 + 502 + 506, 1126);
}

TEST(SupportedFormats, Tree) {
    auto buffer = ImageFilter::GetSupportedFormats();
    xml_node root(buffer.get());
    auto description = [](const std::u16string& name, const std::u16string& pin) {
        return name + u"={PinName=" + pin +
               u";Width=0;Height=0;Stride=0;Packed=1;Interleaved=1;ChannelCount=3;PixelSize=24;Data=0;"
               u"ChannelsBitAllocation={Channel0=8;Channel1=8;Channel2=8;};};";
    };
    EXPECT_EQ(Render(root), u"={InputImageCount=1;OutputImageCount=1;" + description(u"InputImage0", u"Input") +
                                description(u"OutputImage0", u"Output") + u"}");

    for (const char16_t* tag : {u"InputImage0", u"OutputImage0"}) {
        // Narrowing letter by letter works because the tags are plain ASCII.
        SCOPED_TRACE(std::string(tag, tag + std::char_traits<char16_t>::length(tag)));
        xml_node* node = nullptr;
        ASSERT_TRUE(root.XmlGetChildByName(node, tag));
        // Starting at -1, a value no check expects, shows that the zeros were really written by
        // the call.
        std::int32_t w = -1, h = -1, stride = -1, packed = -1, interleaved = -1, channels = -1, bits = -1;
        std::intptr_t data = -1;
        EXPECT_EQ(ImageFilterBase::GetOneImageSetting(node, w, h, stride, packed, interleaved, channels, bits, data),
                  ImageStatusOk);
        EXPECT_EQ(w, 0);
        EXPECT_EQ(h, 0);
        EXPECT_EQ(stride, 0);
        EXPECT_EQ(packed, 1);
        EXPECT_EQ(interleaved, 1);
        EXPECT_EQ(channels, 3);
        EXPECT_EQ(bits, 24);
        EXPECT_EQ(data, 0);
    }
}

TEST(SupportedFormats, EachCallAFreshBufferWithTheSameBytes) {
    auto first = ImageFilter::GetSupportedFormats();
    auto second = ImageFilter::GetSupportedFormats();
    // Both buffers are alive at this point, so different addresses mean separate allocations.
    EXPECT_NE(first.get(), second.get());
    // 1126 is the stated length of 1122 plus the length field's own 4 bytes.
    EXPECT_EQ(std::memcmp(first.get(), second.get(), 1126), 0);
}

}  // namespace
}  // namespace FilterSpace
