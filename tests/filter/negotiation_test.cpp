/*
 * Runs ImageFilter::CreateFilterSettings as a host would: a tree is marshalled into a buffer,
 * negotiated, and the result is turned back into a tree for inspection. The tests cover the order
 * of the top-level keys, the choice of output memory by Run_Local, the rebuilding of OutputImage0
 * from InputImage0, and the refusals with their last-error text. The fixture collects the filter's
 * messages in a list, which tells silent refusals from reported ones. The last error and the
 * message handler outlive a single call, so table rows clear the one and TearDown resets the
 * other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter/image_filter.h"
#include "platform/last_error.h"
#include "platform/message_box.h"
#include "platform/upper_case.h"
#include "support/host_tree.h"

namespace FilterSpace {
namespace {

using testing::AddImageNode;
using testing::Marshal;

// A node without children prints as "Hue=180;", one with children as its name alone,
// "InputImage0;", which keeps expectations about key order short.
std::u16string TopLevel(const xml_node& root) {
    std::u16string out;
    for (auto& c : root.children) out += c->name + (c->children.empty() ? u"=" + c->value : u"") + u";";
    return out;
}

// Recurses depth first and adds braces only where there are children, as in "Bits={Channel0=8;}",
// so two equal strings mean equal names, values, order and nesting.
std::u16string Render(const xml_node& n) {
    std::u16string out = n.name + u"=" + n.value;
    if (!n.children.empty()) {
        out += u"{";
        for (auto& c : n.children) out += Render(*c) + u";";
        out += u"}";
    }
    return out;
}

// Null when the tag is absent. DataOf and Description use the pointer unchecked, so they need an
// image that is known to exist.
xml_node* Child(const xml_node& root, const char16_t* tag) {
    xml_node* n = nullptr;
    return root.XmlGetChildByName(n, tag) ? n : nullptr;
}

std::intptr_t DataOf(const xml_node& root, const char16_t* image) {
    std::intptr_t data = 0;
    EXPECT_TRUE(Child(root, image)->XmlGetChildValueByName(u"Data", data));
    return data;
}

// The children of a description, without its own name.
std::u16string Description(const xml_node& root, const char16_t* image) {
    const xml_node* n = Child(root, image);
    std::u16string out;
    for (auto& c : n->children) out += Render(*c) + u";";
    return out;
}

class Negotiation : public ::testing::Test {
protected:
    // The lambda captures nothing, so that it converts to a plain function pointer; the fixture
    // reaches it through self.
    void SetUp() override {
        SetMessageHandler([](const char16_t* text, void* self) {
            static_cast<Negotiation*>(self)->messages.push_back(text);
        }, this);
    }
    // The handler holds a pointer to this fixture, which is destroyed after its test, so it must
    // be removed here.
    void TearDown() override { SetMessageHandler(nullptr, nullptr); }

    // Runs the negotiation on the host's tree and checks that the host's buffer stayed as
    // it was. Null when the negotiation refused.
    std::unique_ptr<xml_node> Negotiate(const xml_node& host, bool silent = true) {
        const std::vector<std::uint8_t> sent = Marshal(host);
        // A second copy is taken before the call, so that a write into the host's buffer shows as
        // a difference.
        const std::vector<std::uint8_t> before = sent;
        auto result = ImageFilter::CreateFilterSettings(sent.data(), silent);
        EXPECT_EQ(sent, before);
        if (!result) return nullptr;
        return std::make_unique<xml_node>(result.get());
    }

    // Keeps output memory the filter allocated until the test ends, then releases it as
    // the host would.
    void Adopt(std::intptr_t address) { allocated.emplace_back(reinterpret_cast<std::uint8_t*>(address)); }

    xml_node host{nullptr, u"", u"", u""};
    // 360 bytes are exactly the image most tests describe: 12 pixels of 3 bytes make a stride of
    // 36, times 10 rows.
    std::uint8_t inputPixels[360] = {};
    std::uint8_t outputPixels[360] = {};
    std::intptr_t in = reinterpret_cast<std::intptr_t>(inputPixels);
    std::intptr_t out = reinterpret_cast<std::intptr_t>(outputPixels);
    std::vector<std::u16string> messages;
    // The array form releases with delete[], so the memory given to Adopt must come from new[].
    std::vector<std::unique_ptr<std::uint8_t[]>> allocated;
};

TEST_F(Negotiation, DefaultsAppendedInOrderAndOutputCopiedFromInput) {
    AddImageNode(host, u"InputImage0", 12, 10, 36, 3, 24, in);
    host.XmlSetChildValueByName(u"Pallix!Enabled", 1);

    auto result = Negotiate(host);
    ASSERT_NE(result, nullptr);
    // Keys the host sent keep their places and the missing ones follow: the three parameters
    // first, then the output description and the execution size. Pallix!Enabled was sent, so it is
    // not appended again.
    EXPECT_EQ(TopLevel(*result),
              u"InputImage0;Pallix!Enabled=1;Hue=180;Saturation=500;Value=500;OutputImage0;Pallix!ExecutionSize=1;");
    // Every child of the input, PinName and Data included.
    EXPECT_EQ(Description(*result, u"OutputImage0"), Description(*result, u"InputImage0"));
    // With no Run_Local key the filter works over the input, so both descriptions carry the same
    // address.
    EXPECT_EQ(DataOf(*result, u"OutputImage0"), in);
    EXPECT_TRUE(messages.empty());
}

TEST_F(Negotiation, HostKeysKeepTheirPlacesAndGetTheNewValues) {
    host.XmlSetChildValueByName(u"hue", 30);
    AddImageNode(host, u"InputImage0", 12, 10, 36, 3, 24, in);
    host.XmlSetChildValueByName(u"Pallix!ExecutionSize", 4);
    AddImageNode(host, u"OutputImage0", 12, 10, 36, 3, 24, in);
    host.XmlSetChildValueByName(u"Value", 700);
    host.XmlSetChildValueByName(u"Run_Local", 1);

    auto result = Negotiate(host);
    ASSERT_NE(result, nullptr);
    // The host's spelling "hue" counts as Hue, so only Saturation is added. Pallix!ExecutionSize
    // goes from 4 to 1 without moving. OutputImage0 alone changes its place: the host's node is
    // dropped and the rebuilt one comes last.
    EXPECT_EQ(TopLevel(*result),
              u"hue=30;InputImage0;Pallix!ExecutionSize=1;Value=700;Run_Local=1;Saturation=500;OutputImage0;");
}

TEST_F(Negotiation, OutputRebuiltFromTheInputDescription) {
    // Run over the input (Run_Local missing): the host's output description of another
    // size and format gives way to the input's.
    AddImageNode(host, u"InputImage0", 12, 10, 36, 3, 24, in);
    xml_node& hostOutput = AddImageNode(host, u"OutputImage0", 7, 3, 28, 4, 32, out);
    // No input description has this child, so its absence from the result shows that the node was
    // replaced, not merged.
    hostOutput.XmlSetChildValueByName(u"Extra", u"host only", false);

    auto result = Negotiate(host);
    ASSERT_NE(result, nullptr);
    std::int32_t w, h, stride, packed, interleaved, channels, bits;
    std::intptr_t data;
    ASSERT_EQ(ImageFilterBase::GetOneImageSetting(Child(*result, u"OutputImage0"), w, h, stride, packed,
                                                  interleaved, channels, bits, data),
              ImageStatusOk);
    EXPECT_EQ(std::vector<std::int32_t>({w, h, stride, channels, bits}), std::vector<std::int32_t>({12, 10, 36, 3, 24}));
    EXPECT_EQ(data, in);
    EXPECT_EQ(Child(*result, u"OutputImage0")->XmlGetChildStringValueByName(u"PinName"), u"Input");
    EXPECT_FALSE(Child(*result, u"OutputImage0")->XmlIsChildExist(u"Extra"));
    // The six are InputImage0, Hue, Saturation, Value, OutputImage0 and Pallix!ExecutionSize.
    EXPECT_EQ(result->children.size(), 6u) << "only one OutputImage0";
}

TEST_F(Negotiation, EveryHostOutputDescriptionGivesWayToTheRebuiltOne) {
    AddImageNode(host, u"InputImage0", 12, 10, 36, 3, 24, in);
    AddImageNode(host, u"OutputImage0", 12, 10, 36, 3, 24, in);
    // A second output in another case: removing just the first match would leave this one in the
    // result.
    AddImageNode(host, u"outputimage0", 64, 1, 192, 3, 24, in);
    auto result = Negotiate(host);
    ASSERT_NE(result, nullptr);
    int outputs = 0;
    for (const auto& c : result->children) outputs += NamesMatch(c->name, u"OutputImage0") ? 1 : 0;
    EXPECT_EQ(outputs, 1);
    EXPECT_EQ(Description(*result, u"OutputImage0"), Description(*result, u"InputImage0"));
}

// The host's own output memory (Run_Local 0) is walked by the host's description of it:
// kept with its own stride, refused where it cannot hold the input's pixels.
TEST_F(Negotiation, HostOutputMemoryKeepsItsOwnLayout) {
    // A row of 12 pixels at 24 bits needs 36 bytes. Stride 40 leaves 4 spare bytes and -36 has the
    // needed length with the rows reversed, so both are kept; 35 is one byte short. The size has
    // to match in both directions, which is why 64 x 1 is refused although its rows are longer.
    struct Case {
        const char* what;
        std::int32_t width, height, stride, channels, bits;
        const char* refusal;  // null: kept
    } cases[] = {
        {"same size, wider rows", 12, 10, 40, 3, 24, nullptr},
        {"same size, bottom-up", 12, 10, -36, 3, 24, nullptr},
        {"smaller", 7, 3, 28, 3, 24, "OutputImage0 is 7 x 3, InputImage0 12 x 10"},
        {"larger", 64, 1, 192, 3, 24, "OutputImage0 is 64 x 1, InputImage0 12 x 10"},
        {"other pixel format", 12, 10, 48, 4, 32, "OutputImage0 has 4 channels, InputImage0 3"},
        {"rows shorter than its pixels", 12, 10, 35, 3, 24, "OutputImage0 has Stride 35, shorter than its rows"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this, a reason left by the previous row could satisfy the search below.
        ClearLastError();
        xml_node tree(nullptr, u"", u"", u"");
        AddImageNode(tree, u"InputImage0", 12, 10, 36, 3, 24, in);
        AddImageNode(tree, u"OutputImage0", c.width, c.height, c.stride, c.channels, c.bits, out);
        tree.XmlSetChildValueByName(u"Run_Local", 0);
        auto result = Negotiate(tree);
        if (c.refusal != nullptr) {
            EXPECT_EQ(result, nullptr);
            EXPECT_NE(LastErrorText().find(c.refusal), std::string::npos) << LastErrorText();
            continue;
        }
        ASSERT_NE(result, nullptr) << LastErrorText();
        std::int32_t w, h, stride, packed, interleaved, channels, bits;
        std::intptr_t data;
        ASSERT_EQ(ImageFilterBase::GetOneImageSetting(Child(*result, u"OutputImage0"), w, h, stride, packed,
                                                      interleaved, channels, bits, data),
                  ImageStatusOk);
        // The result must show the host's numbers, for example stride 40, and not the input's 36.
        EXPECT_EQ(std::vector<std::int32_t>({w, h, stride, channels, bits}),
                  std::vector<std::int32_t>({c.width, c.height, c.stride, c.channels, c.bits}));
        EXPECT_EQ(data, out) << "the host's own output memory is kept";
    }
}

TEST_F(Negotiation, OutputMemoryByRunLocal) {
    // Separate gives the output its own buffer, SameAsInput the input's address, and None leaves
    // the description out.
    enum Output { None, Separate, SameAsInput };
    struct Case {
        const char* what;
        int runLocal;  // -1: key missing
        Output output;
        enum { Input, HostOutput, Allocated } expected;
    } cases[] = {
        {"Run_Local missing: over the input", -1, Separate, Case::Input},
        {"Run_Local 1: over the input", 1, Separate, Case::Input},
        {"Run_Local 7: over the input", 7, None, Case::Input},
        {"Run_Local 0, separate output: kept", 0, Separate, Case::HostOutput},
        {"Run_Local 0, no output: allocated", 0, None, Case::Allocated},
        {"Run_Local 0, output over the input: allocated", 0, SameAsInput, Case::Allocated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        xml_node tree(nullptr, u"", u"", u"");
        AddImageNode(tree, u"InputImage0", 12, 10, 36, 3, 24, in);
        if (c.output != None)
            AddImageNode(tree, u"OutputImage0", 12, 10, 36, 3, 24, c.output == Separate ? out : in);
        // A value of -1 leaves the key out, which must act like 1. The row with 7 shows that the
        // key is not compared with 1 alone.
        if (c.runLocal >= 0) tree.XmlSetChildValueByName(u"Run_Local", c.runLocal);

        auto result = Negotiate(tree);
        ASSERT_NE(result, nullptr);
        const std::intptr_t data = DataOf(*result, u"OutputImage0");
        switch (c.expected) {
        case Case::Input: EXPECT_EQ(data, in); break;
        case Case::HostOutput: EXPECT_EQ(data, out); break;
        case Case::Allocated: {
            // An assertion that ends the test, because the memset below writes through this
            // address.
            ASSERT_NE(data, 0);
            EXPECT_NE(data, in);
            // The result carries the address as a mere number, so the test takes ownership before
            // it touches the block.
            Adopt(data);
            // Stride 36 x Height 10: the whole block is writable (the address sanitizer
            // checks the bound).
            std::memset(reinterpret_cast<std::uint8_t*>(data), 0x5A, 360);
            break;
        }
        }
    }
}

TEST_F(Negotiation, NullResults) {
    struct Case {
        const char* what;
        // The builders are plain function pointers and cannot capture, so the fixture's input
        // address comes in as an argument.
        void (*build)(xml_node&, std::intptr_t in);
        const char* reason;  // a part of the last error
        const char16_t* message;
    } cases[] = {
        {"no InputImage0", [](xml_node& t, std::intptr_t) { t.XmlSetChildValueByName(u"Hue", 10); }, "InputImage0",
         nullptr},
        {"input without Stride",
         [](xml_node& t, std::intptr_t in) {
             AddImageNode(t, u"InputImage0", 12, 10, 36, 3, 24, in).XmlRemoveChildByName(u"Stride");
         },
         "InputImage0", nullptr},
        {"output without PixelSize",
         [](xml_node& t, std::intptr_t in) {
             AddImageNode(t, u"InputImage0", 12, 10, 36, 3, 24, in);
             // A damaged output description is refused and not replaced by the input's. The
             // message ends in True because the conversion runs in its negotiating mode here.
             AddImageNode(t, u"OutputImage0", 12, 10, 36, 3, 24, in).XmlRemoveChildByName(u"PixelSize");
         },
         "OutputImage0", u"XmlToMyStruct - 2 - True"},
        {"Run_Local 0, Stride 0",
         [](xml_node& t, std::intptr_t in) {
             // 12 pixels of 3 bytes need 36 bytes a row, so a stride of 0 is refused before a
             // block of 0 bytes could be asked for.
             AddImageNode(t, u"InputImage0", 12, 10, 0, 3, 24, in);
             t.XmlSetChildValueByName(u"Run_Local", 0);
         },
         "InputImage0 has Stride 0, shorter than its rows of 36 bytes", nullptr},
        {"Run_Local 0, negative product",
         [](xml_node& t, std::intptr_t in) {
             // The length of 36 fits the row, but -36 x 10 gives -360, which is no size for an
             // allocation.
             AddImageNode(t, u"InputImage0", 12, 10, -36, 3, 24, in);
             t.XmlSetChildValueByName(u"Run_Local", 0);
         },
         "Stride -36 x Height 10", nullptr},
        {"Run_Local 0, product past 31 bits that 32-bit arithmetic would wrap negative",
         [](xml_node& t, std::intptr_t in) {
             // The width is chosen to fill the stride exactly, 16667 x 3 = 50001, so the row check
             // passes and the product decides. It is 2500050000, above the signed limit of
             // 2147483647.
             AddImageNode(t, u"InputImage0", 16667, 50000, 50001, 3, 24, in);
             t.XmlSetChildValueByName(u"Run_Local", 0);
         },
         "Stride 50001 x Height 50000", nullptr},
        {"Run_Local 0, product past 32 bits that 32-bit arithmetic would wrap small",
         [](xml_node& t, std::intptr_t in) {
             // Again the row fits, 21846 x 3 = 65538. The product 4295163906 cut to 32 bits would
             // be 196610, a plausible positive size, so a check for a negative result alone would
             // let a far too small block through.
             AddImageNode(t, u"InputImage0", 21846, 65537, 65538, 3, 24, in);  // 2^32 + 3 x 2^16 + 2
             t.XmlSetChildValueByName(u"Run_Local", 0);
         },
         "Stride 65538 x Height 65537", nullptr},
        {"not silent, on a machine without a display",
         [](xml_node& t, std::intptr_t in) {
             AddImageNode(t, u"InputImage0", 12, 10, 36, 3, 24, in);
             // With silent off the negotiation needs its dialog, and removing these variables
             // leaves it without a display even on a desktop machine. They stay unset for the rest
             // of the process.
             for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
         },
         "the settings dialog cannot be shown: no display", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        messages.clear();
        ClearLastError();
        xml_node tree(nullptr, u"", u"", u"");
        c.build(tree, in);
        // rfind with position 0 tests for a prefix, so the row whose text starts with "not silent"
        // is the one that asks for the dialog.
        const bool silent = std::string(c.what).rfind("not silent", 0) != 0;
        EXPECT_EQ(Negotiate(tree, silent), nullptr);
        EXPECT_NE(LastErrorText().find(c.reason), std::string::npos) << LastErrorText();
        if (c.message != nullptr)
            EXPECT_EQ(messages, std::vector<std::u16string>{c.message});
        else
            EXPECT_TRUE(messages.empty());
    }

    ClearLastError();
    // Passed as not silent on purpose: the reason must name the buffer, which shows that it is
    // checked before the display.
    EXPECT_EQ(ImageFilter::CreateFilterSettings(nullptr, false), nullptr);
    EXPECT_EQ(LastErrorText(), "the settings buffer is null");
}

TEST_F(Negotiation, ParseFailureReachesTheCaller) {
    AddImageNode(host, u"InputImage0", 12, 10, 36, 3, 24, in);
    // Text that is no number is not treated like a refusal: the exception leaves
    // CreateFilterSettings instead of becoming a null result.
    host.XmlSetChildValueByName(u"Run_Local", u"yes", false);
    const std::vector<std::uint8_t> sent = Marshal(host);
    EXPECT_THROW(ImageFilter::CreateFilterSettings(sent.data(), true), tree_number_format_error);
}

}  // namespace
}  // namespace FilterSpace
