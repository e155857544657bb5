// A hostile or careless host, through the C interface: every description that the filter
// could not walk inside the memory it names is refused with a sentence, and nothing is
// written outside the buffers described. Every buffer is a heap block of exactly the
// size its description asks for, so the address sanitizer sees any stray byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kernel/colour_arithmetic.h"
#include "plugin_library.h"
#include "support/host_tree.h"

namespace {

using FilterSpace::xml_node;
using FilterSpace::testing::AddImageNode;
using FilterSpace::testing::Marshal;
using plugin_testing::HandedOver;

const PallixHost::Plugin& api() { return plugin_testing::Plugin(); }

// Messages the filter would show, collected instead of a message box.
class HostileDescriptions : public ::testing::Test {
protected:
    void SetUp() override {
        api().SetMessageHandler([](const char16_t* text, void* self) {
            static_cast<HostileDescriptions*>(self)->messages.push_back(text);
        }, this);
    }
    void TearDown() override {
        api().SetMessageHandler(nullptr, nullptr);
        EXPECT_TRUE(messages.empty()) << "a refusal is a last error, not a message box";
    }
    std::vector<std::u16string> messages;
};

// Heap memory of exactly the bytes a description with this stride and height covers
// (none for a height below 1).
struct Pixels {
    std::size_t size;
    std::unique_ptr<std::uint8_t[]> block;
    explicit Pixels(std::int64_t stride, std::int64_t height)
        : size(static_cast<std::size_t>(std::llabs(stride) * std::max<std::int64_t>(height, 0))),
          block(new std::uint8_t[size]) {
        for (std::size_t i = 0; i < size; ++i) block[i] = static_cast<std::uint8_t>(i * 31 + 7);
    }
    // The top-left pixel: for rows that run upward it lies in the last row of the block.
    std::intptr_t TopLeft(std::int64_t stride, std::int64_t height) const {
        const std::int64_t offset = stride < 0 ? -stride * (height - 1) : 0;
        return reinterpret_cast<std::intptr_t>(block.get() + offset);
    }
};

struct Host {
    std::int32_t progress = -1, total = -1, kill = 0;
    void AddVariables(xml_node& root, std::int32_t enabled) {
        root.XmlSetChildAddressByName(u"Processing_Ptr", reinterpret_cast<std::intptr_t>(&progress));
        root.XmlSetChildAddressByName(u"Processing_Size", reinterpret_cast<std::intptr_t>(&total));
        root.XmlSetChildAddressByName(u"Pallix!KillSignal", reinterpret_cast<std::intptr_t>(&kill));
        root.XmlSetChildValueByName(u"Pallix!Enabled", enabled);
    }
};

struct Description {
    std::int32_t width = 12, height = 10, stride = 36, channels = 3, bits = 24;
};

struct Case {
    const char* what;
    Description input;
    bool withOutput = false;  // a separate host output, Run_Local 0
    Description output;
    std::int32_t runLocal = 1;
    std::int32_t enabled = 1;
    const char* refusal;  // a part of the last error text
    // The host's total counter after the run: the record's Width x Height (the output's),
    // wrapped to 32 bits.
    std::int32_t total;
};

// A run refused after its record was made ends like a run the kernel refuses: the
// counters reset and finished, the kill flag cleared.
void ExpectRunRefused(const std::vector<std::uint8_t>& run, Host& host, const Case& c) {
    EXPECT_FALSE(api().ExecuteFilter(run.data()));
    EXPECT_NE(std::string(api().LastError()).find(c.refusal), std::string::npos) << api().LastError();
    EXPECT_EQ(host.total, c.total);
    EXPECT_EQ(host.progress, c.total);
    EXPECT_EQ(host.kill, 0);
}

// The negotiation and, on a tree built as the negotiation would have built it, the run:
// both refuse.
void ExpectRefused(const Case& c) {
    SCOPED_TRACE(c.what);
    Pixels in(c.input.stride, c.input.height);
    std::unique_ptr<Pixels> out;
    Host host;
    host.kill = 1;
    xml_node tree(nullptr, u"", u"", u"");
    AddImageNode(tree, u"InputImage0", c.input.width, c.input.height, c.input.stride, c.input.channels,
                 c.input.bits, in.TopLeft(c.input.stride, c.input.height));
    if (c.withOutput) {
        out = std::make_unique<Pixels>(c.output.stride, c.output.height);
        AddImageNode(tree, u"OutputImage0", c.output.width, c.output.height, c.output.stride, c.output.channels,
                     c.output.bits, out->TopLeft(c.output.stride, c.output.height));
    }
    tree.XmlSetChildValueByName(u"Run_Local", c.runLocal);
    host.AddVariables(tree, c.enabled);
    const std::vector<std::uint8_t> before(in.block.get(), in.block.get() + in.size);
    const std::vector<std::uint8_t> outBefore = out ? std::vector<std::uint8_t>(out->block.get(), out->block.get() + out->size)
                                                    : std::vector<std::uint8_t>{};

    const std::vector<std::uint8_t> sent = Marshal(tree);
    HandedOver negotiated(api().CreateFilterSettings(sent.data(), true));
    EXPECT_FALSE(negotiated);
    EXPECT_NE(std::string(api().LastError()).find(c.refusal), std::string::npos) << api().LastError();
    EXPECT_EQ(host.progress, -1) << "the negotiation writes no host variable";
    EXPECT_EQ(host.total, -1);
    EXPECT_EQ(host.kill, 1);

    // The run is asked for directly, with an output description as the host wrote it
    // (or the input's, in place).
    if (!c.withOutput)
        AddImageNode(tree, u"OutputImage0", c.input.width, c.input.height, c.input.stride, c.input.channels,
                     c.input.bits, in.TopLeft(c.input.stride, c.input.height));
    ExpectRunRefused(Marshal(tree), host, c);
    EXPECT_EQ(std::vector<std::uint8_t>(in.block.get(), in.block.get() + in.size), before);
    if (out) {
        EXPECT_EQ(std::vector<std::uint8_t>(out->block.get(), out->block.get() + out->size), outBefore);
    }
}

TEST_F(HostileDescriptions, RefusedWithASentence) {
    const Case cases[] = {
        {"rows shorter than their pixels", {12, 10, 35, 3, 24}, false, {}, 0, 1, "Stride 35, shorter than its rows of 36 bytes", 120},
        {"Stride 0", {12, 10, 0, 3, 24}, false, {}, 1, 1, "Stride 0, shorter than its rows", 120},
        {"PixelSize 0, multi-core, 10,000 pixels", {100, 100, 300, 3, 0}, false, {}, 1, 1, "PixelSize 0 for 3 channels", 10000},
        {"PixelSize 2147483647", {100, 100, 300, 3, INT32_MAX}, false, {}, 1, 1, "PixelSize 2147483647", 10000},
        {"PixelSize 345281684", {100, 100, 300, 3, 345281684}, false, {}, 1, 1, "PixelSize 345281684", 10000},
        {"ChannelCount 0", {12, 10, 36, 0, 0}, false, {}, 1, 1, "0 channels", 120},
        {"two channels", {12, 10, 36, 2, 16}, false, {}, 1, 1, "2 channels", 120},
        {"negative Width", {-2, 133, 36, 3, 24}, false, {}, 1, 1, "-2 x 133 pixels", -266},
        {"zero Height", {12, 0, 36, 3, 24}, false, {}, 1, 1, "12 x 0 pixels", 0},
        {"zero Width", {0, 10, 36, 3, 24}, false, {}, 1, 1, "0 x 10 pixels", 0},
        {"negative Height", {12, -3, 36, 3, 24}, false, {}, 1, 1, "12 x -3 pixels", -36},
        {"more pixels than 32-bit counters hold", {65536, 32768, 196608, 3, 24}, false, {}, 1, 1,
         "more than the filter's 32-bit pixel counters hold", INT32_MIN},
        {"output larger than the input", {12, 10, 36, 3, 24}, true, {64, 1, 192, 3, 24}, 0, 1,
         "OutputImage0 is 64 x 1", 64},
        {"output rows shorter than its pixels", {12, 10, 36, 3, 24}, true, {12, 10, 30, 3, 24}, 0, 1,
         "OutputImage0 has Stride 30", 120},
        {"output of 4 channels in 24 bits", {12, 10, 36, 3, 24}, true, {12, 10, 48, 4, 24}, 0, 1,
         "OutputImage0 has PixelSize 24 for 4 channels", 120},
        {"output 5 x -3, its size kept", {12, 10, 36, 3, 24}, true, {5, -3, 15, 3, 24}, 0, 1,
         "OutputImage0 is 5 x -3 pixels", -15},
        {"output 0 x -3 of 4 channels in 24 bits, single core", {12, 10, 36, 3, 24}, true, {0, -3, 48, 4, 24}, 0, 0,
         "OutputImage0 is 0 x -3 pixels", 0},
    };
    for (const Case& c : cases) {
        if (std::llabs(c.input.stride) * c.input.height > (1 << 26)) {
            // Too large to allocate for a test: the description alone is refused.
            SCOPED_TRACE(c.what);
            xml_node tree(nullptr, u"", u"", u"");
            std::uint8_t pixel[3] = {};
            AddImageNode(tree, u"InputImage0", c.input.width, c.input.height, c.input.stride, c.input.channels,
                         c.input.bits, reinterpret_cast<std::intptr_t>(pixel));
            const std::vector<std::uint8_t> sent = Marshal(tree);
            HandedOver negotiated(api().CreateFilterSettings(sent.data(), true));
            EXPECT_FALSE(negotiated);
            EXPECT_NE(std::string(api().LastError()).find(c.refusal), std::string::npos) << api().LastError();
            // The run, in place, leaves the one pixel there is as it was.
            Host host;
            host.kill = 1;
            AddImageNode(tree, u"OutputImage0", c.input.width, c.input.height, c.input.stride, c.input.channels,
                         c.input.bits, reinterpret_cast<std::intptr_t>(pixel));
            host.AddVariables(tree, c.enabled);
            ExpectRunRefused(Marshal(tree), host, c);
            EXPECT_EQ(pixel[0] | pixel[1] | pixel[2], 0);
            continue;
        }
        ExpectRefused(c);
    }
}

TEST_F(HostileDescriptions, MaskThatSaysItIsSmallerIsRefused) {
    Pixels in(36, 10);
    std::vector<std::uint8_t> mask(2 * 10, 0xFF);
    struct MaskCase {
        std::int32_t width, height;
        const char* refusal;
    } cases[] = {{11, 10, "the Mask is 11 pixels wide, the image 12"}, {12, 9, "the Mask has 9 rows"}};
    for (const auto& m : cases) {
        xml_node tree(nullptr, u"", u"", u"");
        AddImageNode(tree, u"InputImage0", 12, 10, 36, 3, 24, in.TopLeft(36, 10));
        AddImageNode(tree, u"OutputImage0", 12, 10, 36, 3, 24, in.TopLeft(36, 10));
        tree.XmlAddTag(u"Mask");
        xml_node& node = *tree.children.back();
        node.XmlSetChildAddressByName(u"Data", reinterpret_cast<std::intptr_t>(mask.data()));
        node.XmlSetChildValueByName(u"Width", m.width);
        node.XmlSetChildValueByName(u"Height", m.height);
        const std::vector<std::uint8_t> run = Marshal(tree);
        EXPECT_FALSE(api().ExecuteFilter(run.data()));
        EXPECT_NE(std::string(api().LastError()).find(m.refusal), std::string::npos) << api().LastError();
    }
}

// What the checks let through runs inside the memory described, whatever the settings.
TEST_F(HostileDescriptions, AcceptedLayoutsStayInsideTheirMemory) {
    struct Accepted {
        const char* what;
        Description input, output;
        std::int32_t hue;
    } cases[] = {
        {"bottom-up host output beside a padded input", {12, 10, 38, 3, 24}, {12, 10, -36, 3, 24}, 90},
        {"Hue INT32_MIN", {12, 10, 36, 3, 24}, {12, 10, 36, 3, 24}, INT32_MIN},
        {"Hue INT32_MAX, 4-byte pixels", {12, 10, 48, 4, 32}, {12, 10, 48, 4, 32}, INT32_MAX},
        {"multi-core image, bottom-up input", {150, 100, -450, 3, 24}, {150, 100, 452, 3, 24}, 300},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Pixels in(c.input.stride, c.input.height);
        Pixels out(c.output.stride, c.output.height);
        Host host;
        xml_node tree(nullptr, u"", u"", u"");
        const std::intptr_t inTop = in.TopLeft(c.input.stride, c.input.height);
        const std::intptr_t outTop = out.TopLeft(c.output.stride, c.output.height);
        AddImageNode(tree, u"InputImage0", c.input.width, c.input.height, c.input.stride, c.input.channels,
                     c.input.bits, inTop);
        AddImageNode(tree, u"OutputImage0", c.output.width, c.output.height, c.output.stride, c.output.channels,
                     c.output.bits, outTop);
        tree.XmlSetChildValueByName(u"Run_Local", 0);
        tree.XmlSetChildValueByName(u"Hue", c.hue);
        host.AddVariables(tree, 1);

        const std::vector<std::uint8_t> sent = Marshal(tree);
        HandedOver negotiated(api().CreateFilterSettings(sent.data(), true));
        ASSERT_TRUE(negotiated) << api().LastError();
        ASSERT_TRUE(api().ExecuteFilter(negotiated.get())) << api().LastError();
        EXPECT_EQ(host.progress, c.input.width * c.input.height);

        // Every row is the reference row function's (which walks 3-byte steps whatever
        // the channel count); the sanitizer watches the rest.
        const auto shifts = FilterSpace::MakeShifts(c.hue, 500, 500);
        std::vector<std::uint8_t> want(static_cast<std::size_t>(c.input.width) * 3);
        for (std::int32_t y = 0; y < c.input.height; ++y) {
            const auto* source = reinterpret_cast<const std::uint8_t*>(inTop) + static_cast<std::int64_t>(y) * c.input.stride;
            const auto* got = reinterpret_cast<const std::uint8_t*>(outTop) + static_cast<std::int64_t>(y) * c.output.stride;
            FilterSpace::AdjustRow(source, want.data(), nullptr, 0, c.input.width, shifts);
            ASSERT_EQ(std::memcmp(got, want.data(), want.size()), 0) << "row " << y;
        }
    }
}

}  // namespace
