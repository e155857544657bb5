/*
 * Checks the plug-in's identity, format and negotiation calls through the C interface, without
 * executing the filter. The fixture describes a 12 x 10 image in a tree, Negotiate marshals it and
 * wraps the returned buffer for release through the plug-in, and the tests parse that buffer again
 * to read the answer. LastError reflects the latest call, empty after a success and a reason after
 * a refusal, so it is read before the next call is made.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "plugin_library.h"
#include "support/host_tree.h"

namespace {

using FilterSpace::xml_node;
using FilterSpace::testing::AddImageNode;
using FilterSpace::testing::Marshal;
using plugin_testing::HandedOver;

const PallixHost::Plugin& api() { return plugin_testing::Plugin(); }

// Reads the leading four bytes in the machine's byte order; memcpy avoids assuming that the buffer
// is aligned for an integer.
std::int32_t SizePrefix(const std::uint8_t* buffer) {
    std::int32_t p;
    std::memcpy(&p, buffer, 4);
    return p;
}

// Parses a negotiated buffer and returns the address its output description names, as an integer
// that can be compared or handed to HandedOver.
std::intptr_t OutputData(const std::uint8_t* buffer) {
    xml_node tree(buffer);
    xml_node* output = nullptr;
    std::intptr_t data = 0;
    EXPECT_TRUE(tree.XmlGetChildByName(output, u"OutputImage0"));
    EXPECT_TRUE(output->XmlGetChildValueByName(u"Data", data));
    return data;
}

TEST(PluginIdentity, ConstantAnswersAndStaticTexts) {
    EXPECT_EQ(api().GetAPIVersion(), 1020000);
    EXPECT_EQ(api().GetFilterVersion(), 1000000);
    EXPECT_TRUE(api().CanLocalize());
    const char16_t* name = api().GetFilterName();
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(name), u"Hue / Saturation / Value");
    // Compares addresses, not text: a second call must return the same storage.
    EXPECT_EQ(api().GetFilterName(), name) << "static storage";
    const char16_t* group = api().GetFilterGroupName();
    ASSERT_NE(group, nullptr);
    EXPECT_EQ(std::u16string(group), u"Line\u00e1ris sz\u0171r\u0151k");
    // 8 letters, a space and 6 letters: each accented letter must be one UTF-16 unit, not a base
    // letter with a combining mark.
    EXPECT_EQ(std::char_traits<char16_t>::length(group), 15u);
}

TEST(PluginFormats, MarshalledTreeHandedOver) {
    HandedOver first(api().GetSupportedFormats());
    HandedOver second(api().GetSupportedFormats());
    ASSERT_TRUE(first && second);
    // The prefix excludes its own four bytes, so the comparison below covers 4 + 1122 = 1126.
    EXPECT_EQ(SizePrefix(first.get()), 1122);
    EXPECT_EQ(std::memcmp(first.get(), second.get(), 1126), 0);
    EXPECT_STREQ(api().LastError(), "");
}

class PluginNegotiation : public ::testing::Test {
protected:
    void SetUp() override {
        // The handler is given this fixture's address, so TearDown must unregister it before the
        // object is destroyed.
        api().SetMessageHandler([](const char16_t* text, void* self) {
            static_cast<PluginNegotiation*>(self)->messages.push_back(text);
        }, this);
        AddImageNode(host, u"InputImage0", 12, 10, 36, 3, 24, in);
    }
    void TearDown() override { api().SetMessageHandler(nullptr, nullptr); }

    // The sent bytes die on return, so the tests also depend on the result not pointing into them.
    HandedOver Negotiate(bool silent = true) {
        const std::vector<std::uint8_t> sent = Marshal(host);
        return HandedOver(api().CreateFilterSettings(sent.data(), silent));
    }

    xml_node host{nullptr, u"", u"", u""};
    // 10 rows of 36 bytes; declared before in, which takes its address.
    std::uint8_t pixels[360] = {};
    std::intptr_t in = reinterpret_cast<std::intptr_t>(pixels);
    std::vector<std::u16string> messages;
};

TEST_F(PluginNegotiation, SilentOverTheInput) {
    HandedOver result = Negotiate();
    ASSERT_TRUE(result) << api().LastError();
    EXPECT_STREQ(api().LastError(), "");
    EXPECT_EQ(OutputData(result.get()), in);
    xml_node tree(result.get());
    // The host sent no Hue, so this value was filled in by the negotiation.
    EXPECT_EQ(tree.XmlGetChildStringValueByName(u"Hue"), u"180");
    EXPECT_EQ(tree.XmlGetChildStringValueByName(u"Pallix!ExecutionSize"), u"1");
}

TEST_F(PluginNegotiation, AllocatedOutputMemoryIsReleasedThroughThePlugin) {
    host.XmlSetChildValueByName(u"Run_Local", 0);
    HandedOver result = Negotiate();
    ASSERT_TRUE(result) << api().LastError();
    // The block is separate from the settings buffer and needs its own release.
    HandedOver memory(OutputData(result.get()));
    ASSERT_TRUE(memory);
    EXPECT_NE(memory.get(), pixels);
    // Writes all 10 x 36 bytes to show that the block is writable over its whole size.
    std::memset(memory.get(), 0, 360);
}

TEST_F(PluginNegotiation, NullResultsSayWhy) {
    struct Case {
        const char* what;
        // Lambdas without captures convert to this plain function pointer, so an edit works on the
        // tree alone.
        void (*edit)(xml_node&);
        bool silent;
        const char* reason;
    } cases[] = {
        {"no InputImage0", [](xml_node& t) { t.XmlRemoveChildByName(u"InputImage0"); }, true,
         "the settings tree has no InputImage0"},
        {"empty output memory",
         [](xml_node& t) {
             // The image is the first node added, hence index 0. Its rows need 12 x 3 = 36 bytes,
             // which a Stride of 0 cannot hold.
             t.children[0]->XmlSetChildValueByName(u"Stride", 0);
             t.XmlSetChildValueByName(u"Run_Local", 0);
         },
         true, "InputImage0 has Stride 0, shorter than its rows of 36 bytes"},
        {"a value that is not a number", [](xml_node& t) { t.XmlSetChildValueByName(u"Run_Local", u"yes", false); },
         true, "a settings value is not a decimal integer"},
        {"a Hue the dialog's slider cannot show",
         [](xml_node& t) {
             // Names a platform that needs no screen, so the refusal concerns the slider and not a
             // missing display.
             setenv("QT_QPA_PLATFORM", "offscreen", 1);
             t.XmlSetChildValueByName(u"Hue", 361);
         },
         false, "the settings dialog cannot show Hue 361: its slider runs from 0 to 360"},
        {"the dialog, on a machine without a display",
         [](xml_node&) {
             // Environment changes last for the whole process, so this also undoes the offscreen
             // setting of the case before; keep that order.
             for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) unsetenv(name);
         },
         false, "the settings dialog cannot be shown: no display"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Built anew for each case so that edits do not add up.
        xml_node tree(nullptr, u"", u"", u"");
        AddImageNode(tree, u"InputImage0", 12, 10, 36, 3, 24, in);
        c.edit(tree);
        const std::vector<std::uint8_t> sent = Marshal(tree);
        HandedOver result(api().CreateFilterSettings(sent.data(), c.silent));
        EXPECT_FALSE(result);
        EXPECT_NE(std::string(api().LastError()).find(c.reason), std::string::npos) << api().LastError();
    }

    HandedOver none(api().CreateFilterSettings(nullptr, true));
    EXPECT_FALSE(none);
    EXPECT_STREQ(api().LastError(), "the settings buffer is null");

    // An incomplete output description is reported to the host's handler as well.
    AddImageNode(host, u"OutputImage0", 12, 10, 36, 3, 24, in).XmlRemoveChildByName(u"PixelSize");
    EXPECT_FALSE(Negotiate());
    // Messages collect from SetUp onwards, so the exact match also shows that none of the refusals
    // above reached the handler.
    EXPECT_EQ(messages, std::vector<std::u16string>{u"XmlToMyStruct - 2 - True"});

    // The next successful call clears the reason.
    host.XmlRemoveChildByName(u"OutputImage0");
    EXPECT_TRUE(Negotiate());
    EXPECT_STREQ(api().LastError(), "");
}

}  // namespace
