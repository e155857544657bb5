/*
 * Checks how a settings tree becomes a filtersettings record, first through the reader of a single
 * image description, then through the whole conversion. The trees are passed in directly, without
 * marshalling, so the tests also see what the conversion writes back: missing Hue, Saturation and
 * Value are appended to the tree it was given. Its second argument is true while negotiating,
 * where an absent output description is filled from the input, and false for a run, where the same
 * tree is refused with a message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/image_filter.h"
#include "platform/message_box.h"
#include "support/host_tree.h"

namespace FilterSpace {

// Reaches the private conversion, as the negotiation and the run do.
struct ImageFilterTestAccess {
    // ImageFilter has to grant this struct access by name, so it stays outside the unnamed
    // namespace and cannot be renamed alone.
    static std::unique_ptr<filtersettings> XmlToMyStruct(xml_node* tree, bool creating) {
        return ImageFilter::XmlToMyStruct(tree, creating);
    }
};

namespace {

using testing::AddImageNode;

// Collects the filter's messages instead of showing them.
class MessageLog {
public:
    // Registers its own address, so the log must stay where it is until the destructor removes the
    // handler.
    MessageLog() { SetMessageHandler(&MessageLog::Receive, this); }
    ~MessageLog() { SetMessageHandler(nullptr, nullptr); }
    std::vector<std::u16string> texts;

private:
    // Static because the handler is a plain function pointer; the log arrives through self.
    static void Receive(const char16_t* text, void* self) {
        static_cast<MessageLog*>(self)->texts.emplace_back(text);
    }
};

std::unique_ptr<xml_node> Root() { return std::make_unique<xml_node>(nullptr, u"", u"", u""); }

TEST(GetOneImageSetting, StatusCodesInReadingOrder) {
    // -1 is none of the values stored below, 10 to 17, so an output that was not written can be
    // told apart.
    std::int32_t w = -1, h = -1, s = -1, p = -1, i = -1, c = -1, ps = -1;
    std::intptr_t data = -1;
    EXPECT_EQ(ImageFilterBase::GetOneImageSetting(nullptr, w, h, s, p, i, c, ps, data), 1);

    const char16_t* keys[] = {u"Width", u"Height", u"Stride", u"Packed", u"Interleaved",
                              u"ChannelCount", u"PixelSize", u"Data"};
    // Each round leaves out one key, and the code is 10 plus its position. Without Stride, at
    // position 2, the result is 12, Width and Height hold 10 and 11, and the rest stay at -1.
    for (int missing = 0; missing < 8; ++missing) {
        xml_node node(nullptr, u"InputImage0", u"", u"");
        for (int k = 0; k < 8; ++k)
            if (k != missing) node.XmlSetChildValueByName(keys[k], 10 + k);
        w = h = s = p = i = c = ps = -1;
        data = -1;
        EXPECT_EQ(ImageFilterBase::GetOneImageSetting(&node, w, h, s, p, i, c, ps, data), 10 + missing);
        // Outputs before the missing child hold their values, later ones are untouched.
        std::int32_t* outs[] = {&w, &h, &s, &p, &i, &c, &ps};
        for (int k = 0; k < 7; ++k) EXPECT_EQ(*outs[k], k < missing ? 10 + k : -1) << missing << " " << k;
        // Data is read last, so it stays untouched in every round, including the one where it is
        // itself the missing key.
        EXPECT_EQ(data, -1);
    }
    xml_node empty(nullptr, u"X", u"", u"");
    EXPECT_EQ(ImageFilterBase::GetOneImageSetting(&empty, w, h, s, p, i, c, ps, data), 10);
}

TEST(XmlToMyStruct, ReadsDescriptionsKeysAndDefaults) {
    auto tree = Root();
    AddImageNode(*tree, u"InputImage0", 100, 50, 300, 3, 24, 4096);
    AddImageNode(*tree, u"OutputImage0", 80, 40, 240, 3, 24, -8192);
    tree->XmlAddTag(u"Mask");
    // Too large for 32 bits, so a conversion that narrowed the address would fail the comparison
    // below.
    tree->children.back()->XmlSetChildAddressByName(u"Data", 123456789012345);
    tree->XmlSetChildValueByName(u"Processing_Size", u"11", false);
    tree->XmlSetChildValueByName(u"Processing_Ptr", u"12", false);
    tree->XmlSetChildValueByName(u"pallix!enabled", u"1", false);
    tree->XmlSetChildValueByName(u"Pallix!KillSignal", u"13", false);
    tree->XmlSetChildValueByName(u"Pallix!ExecutionSize", u"4", false);
    // Counted before the call, so that it is also the index of the first appended child.
    const std::size_t before = tree->children.size();

    auto r = ImageFilterTestAccess::XmlToMyStruct(tree.get(), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Width, 80);  // the output description's size is the one kept
    EXPECT_EQ(r->Height, 40);
    EXPECT_EQ(r->InStride, 300);
    EXPECT_EQ(r->OutStride, 240);
    EXPECT_EQ(r->InData, 4096);
    EXPECT_EQ(r->OutData, -8192);
    EXPECT_EQ(r->MaskData, 123456789012345);
    EXPECT_EQ(r->ProcessingSize, 11);
    EXPECT_EQ(r->ProcessingPtr, 12);
    EXPECT_EQ(r->Enabled, 1);
    EXPECT_EQ(r->KillSignal, 13);
    EXPECT_EQ(r->ExecutionSize, 4);
    EXPECT_EQ(r->TaskIndex, 0);
    EXPECT_EQ(r->PendingPixels, 0);
    EXPECT_EQ((std::vector{r->Hue, r->Saturation, r->Value}), (std::vector{180, 500, 500}));
    // Only the three parameters are written back. TaskIndex and PendingPixels are 0 in the record
    // without getting a key in the tree.
    ASSERT_EQ(tree->children.size(), before + 3);
    EXPECT_EQ(tree->children[before]->name, u"Hue");
    EXPECT_EQ(tree->children[before]->value, u"180");
    EXPECT_EQ(tree->children[before + 1]->name, u"Saturation");
    EXPECT_EQ(tree->children[before + 2]->name, u"Value");
    EXPECT_EQ(tree->children[before + 2]->value, u"500");
}

TEST(XmlToMyStruct, KeysMatchIgnoringCaseAndPresentParametersStay) {
    auto tree = Root();
    AddImageNode(*tree, u"inputimage0", 10, 10, 30, 3, 24, 64);
    AddImageNode(*tree, u"OUTPUTIMAGE0", 10, 10, 30, 3, 24, 64);
    tree->XmlSetChildValueByName(u"hue", u"90", false);
    auto r = ImageFilterTestAccess::XmlToMyStruct(tree.get(), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Hue, 90);
    EXPECT_EQ(r->ExecutionSize, 1);
    EXPECT_EQ(r->Enabled, 0);
    EXPECT_EQ(r->MaskData, 0);
    // Two images, hue and the two added parameters make five. The defaults for ExecutionSize,
    // Enabled and MaskData therefore stay in the record alone.
    EXPECT_EQ(tree->children.size(), 5u);  // hue kept, Saturation and Value appended
    EXPECT_EQ(tree->children[2]->value, u"90");
}

TEST(XmlToMyStruct, MaskWithoutDataMeansNoMask) {
    auto tree = Root();
    AddImageNode(*tree, u"InputImage0", 10, 10, 30, 3, 24, 64);
    AddImageNode(*tree, u"OutputImage0", 10, 10, 30, 3, 24, 64);
    // An empty Mask node gives the same 0 as no Mask node and does not make the conversion fail.
    tree->XmlAddTag(u"Mask");
    auto r = ImageFilterTestAccess::XmlToMyStruct(tree.get(), false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->MaskData, 0);
}

TEST(XmlToMyStruct, MissingDescriptionsAndTheirMessages) {
    MessageLog log;
    {
        auto tree = Root();
        EXPECT_FALSE(ImageFilterTestAccess::XmlToMyStruct(tree.get(), false));
        // An input node without children fails like an absent one, even in negotiating mode, as
        // there is nothing to take its place.
        auto incomplete = Root();
        incomplete->XmlAddTag(u"InputImage0");
        EXPECT_FALSE(ImageFilterTestAccess::XmlToMyStruct(incomplete.get(), true));
        EXPECT_TRUE(log.texts.empty());  // input problems are silent
    }
    {
        auto tree = Root();
        AddImageNode(*tree, u"InputImage0", 10, 10, 30, 3, 24, 64);
        EXPECT_FALSE(ImageFilterTestAccess::XmlToMyStruct(tree.get(), false));
        ASSERT_EQ(log.texts.size(), 1u);
        EXPECT_EQ(log.texts[0], u"XmlToMyStruct - 1 - False");
        EXPECT_EQ(tree->children.size(), 1u);  // refused before any default was added

        // While negotiating, the input describes the output as well.
        auto r = ImageFilterTestAccess::XmlToMyStruct(tree.get(), true);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->OutStride, r->InStride);
        EXPECT_EQ(r->OutData, r->InData);
        EXPECT_EQ(r->OutChannelCount, r->InChannelCount);
        EXPECT_EQ(r->OutPixelSize, r->InPixelSize);
    }
    for (bool creating : {true, false}) {
        auto tree = Root();
        AddImageNode(*tree, u"InputImage0", 10, 10, 30, 3, 24, 64);
        // Unlike an absent output, an incomplete one is refused in both modes, and the number in
        // the message changes from 1 to 2.
        AddImageNode(*tree, u"OutputImage0", 10, 10, 30, 3, 24, 64).XmlRemoveChildByName(u"PixelSize");
        log.texts.clear();
        EXPECT_FALSE(ImageFilterTestAccess::XmlToMyStruct(tree.get(), creating));
        ASSERT_EQ(log.texts.size(), 1u);
        // The last word of the message repeats the flag that was passed in.
        EXPECT_EQ(log.texts[0], creating ? u"XmlToMyStruct - 2 - True" : u"XmlToMyStruct - 2 - False");
    }
}

TEST(XmlToMyStruct, TextThatIsNotANumberRaises) {
    auto tree = Root();
    AddImageNode(*tree, u"InputImage0", 10, 10, 30, 3, 24, 64);
    AddImageNode(*tree, u"OutputImage0", 10, 10, 30, 3, 24, 64);
    // A parameter that is present but unreadable raises; the default of 500 applies to a missing
    // key only.
    tree->XmlSetChildValueByName(u"Saturation", u"lots", false);
    EXPECT_THROW(ImageFilterTestAccess::XmlToMyStruct(tree.get(), false), tree_number_format_error);
}

}  // namespace
}  // namespace FilterSpace
