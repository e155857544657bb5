/*
 * Takes the plug-in through a whole host cycle and compares the picture with what the kernel's row
 * function makes when called directly. RunAsAHost queries the formats, negotiates settings from a
 * marshalled tree, executes the negotiated buffer and returns the output as rows without padding.
 * Reference produces the same packed layout, so the two vectors compare byte for byte. The tree
 * carries raw addresses of the image and the progress variables, so both must stay alive until the
 * run has ended.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "kernel/filter_core.h"
#include "plugin_library.h"
#include "support/host_tree.h"

namespace {

using FilterSpace::xml_node;
using FilterSpace::testing::AddImageNode;
using FilterSpace::testing::HostVariables;
using FilterSpace::testing::Image;
using FilterSpace::testing::Marshal;
using plugin_testing::HandedOver;

const PallixHost::Plugin& api() { return plugin_testing::Plugin(); }

struct Parameters {
    std::int32_t hue = 90, saturation = 650, value = 400;
};

// The pixels the kernel makes of the input, row by row.
std::vector<std::uint8_t> Reference(const Image& input, const Parameters& p) {
    // Source rows advance by the stride and result rows by width * 3, which drops any padding: 37
    // pixels give 111 bytes a row, and 23 rows give 2553.
    const FilterSpace::Shifts shifts = FilterSpace::MakeShifts(p.hue, p.saturation, p.value);
    std::vector<std::uint8_t> rows(static_cast<std::size_t>(input.width) * 3 * input.height);
    for (std::int32_t y = 0; y < input.height; ++y)
        FilterSpace::AdjustRow(input.pixels.data() + y * input.stride, rows.data() + y * input.width * 3, nullptr, 0,
                               input.width, shifts);
    return rows;
}

// Copies width * 3 bytes from the start of each row and skips the rest of the stride. The pointer
// must address the first row; it may belong to any layout whose rows lie stride bytes apart.
std::vector<std::uint8_t> Rows(const std::uint8_t* pixels, std::int32_t width, std::int32_t height,
                               std::int32_t stride) {
    std::vector<std::uint8_t> rows;
    for (std::int32_t y = 0; y < height; ++y)
        rows.insert(rows.end(), pixels + y * stride, pixels + y * stride + width * 3);
    return rows;
}

// Binary PPM wants red first while the pixels are stored blue first, hence the reversed order
// within each triple. An empty vector, as a failed negotiation returns, writes the header alone.
void WritePicture(const char* path, const std::vector<std::uint8_t>& bgr, std::int32_t width, std::int32_t height) {
    std::ofstream file(path, std::ios::binary);
    file << "P6\n" << width << " " << height << "\n255\n";
    for (std::size_t i = 0; i + 2 < bgr.size(); i += 3) file << bgr[i + 2] << bgr[i + 1] << bgr[i];
}

// The host's side of one run: ask for the format, describe the image in it, negotiate
// silently, run, and hand every buffer back.
std::vector<std::uint8_t> RunAsAHost(Image& input, const Parameters& p, bool separateOutput) {
    // The host checks that the filter takes its 24-bit interleaved images.
    HandedOver formats(api().GetSupportedFormats());
    EXPECT_TRUE(formats);
    {
        xml_node accepted(formats.get());
        // Points into the parsed tree, so it is used only inside this block.
        xml_node* in = nullptr;
        EXPECT_TRUE(accepted.XmlGetChildByName(in, u"InputImage0"));
        EXPECT_EQ(in->XmlGetChildStringValueByName(u"PixelSize"), u"24");
        EXPECT_EQ(in->XmlGetChildStringValueByName(u"ChannelCount"), u"3");
        EXPECT_EQ(in->XmlGetChildStringValueByName(u"Interleaved"), u"1");
    }

    HostVariables variables;
    xml_node tree(nullptr, u"", u"", u"");
    AddImageNode(tree, u"InputImage0", input.width, input.height, input.stride, 3, 24, input.address());
    tree.XmlSetChildValueByName(u"Hue", p.hue);
    tree.XmlSetChildValueByName(u"Saturation", p.saturation);
    tree.XmlSetChildValueByName(u"Value", p.value);
    // 0 asks the negotiation for separate output memory, 1 for output over the input.
    tree.XmlSetChildValueByName(u"Run_Local", separateOutput ? 0 : 1);
    // The counters and the kill flag travel as integer addresses, so variables must stay in scope
    // until ExecuteFilter returns.
    tree.XmlSetChildAddressByName(u"Processing_Ptr", reinterpret_cast<std::intptr_t>(&variables.progress));
    tree.XmlSetChildAddressByName(u"Processing_Size", reinterpret_cast<std::intptr_t>(&variables.total));
    tree.XmlSetChildAddressByName(u"Pallix!KillSignal", reinterpret_cast<std::intptr_t>(&variables.kill));
    const std::vector<std::uint8_t> sent = Marshal(tree);

    HandedOver settings(api().CreateFilterSettings(sent.data(), true));
    EXPECT_TRUE(settings) << api().LastError();
    // EXPECT does not stop the function, and ASSERT cannot be used in one that returns a value, so
    // a null buffer has to be stopped here before it is parsed.
    if (!settings) return {};

    std::intptr_t outData = 0;
    std::int32_t outStride = 0;
    {
        xml_node completed(settings.get());
        xml_node* out = nullptr;
        EXPECT_TRUE(completed.XmlGetChildByName(out, u"OutputImage0"));
        out->XmlGetChildValueByName(u"Data", outData);
        out->XmlGetChildValueByName(u"Stride", outStride);
    }
    // Output memory that the filter allocated is the host's to release.
    HandedOver allocated(separateOutput ? outData : 0);
    // In place the output address equals the input's; with separate memory it must differ.
    EXPECT_EQ(outData == input.address(), !separateOutput);

    // The run gets the negotiated buffer, not the tree first sent, because the output description
    // was added by the negotiation.
    EXPECT_TRUE(api().ExecuteFilter(settings.get())) << api().LastError();
    // Both counters are in pixels: 37 x 23 = 851.
    EXPECT_EQ(variables.total, input.width * input.height);
    EXPECT_EQ(variables.progress, variables.total);
    // The rows are copied into the result before the destructors of allocated and settings give
    // their memory back.
    return Rows(reinterpret_cast<const std::uint8_t*>(outData), input.width, input.height, outStride);
}

TEST(HostCycle, WholeRunAdjustsTheImageLikeTheKernel) {
    const Parameters p;
    Image original(37, 23, 5);
    FilterSpace::testing::FillRandom(original, 2026);
    const std::vector<std::uint8_t> expected = Reference(original, p);
    // Guards the comparison below: if these settings left the picture unchanged, a filter that did
    // nothing would pass.
    ASSERT_NE(expected, Rows(original.pixels.data(), original.width, original.height, original.stride));

    struct Way {
        const char* what;
        bool separateOutput;
    } ways[] = {{"separate output memory allocated by the filter", true}, {"in place", false}};
    for (const auto& way : ways) {
        SCOPED_TRACE(way.what);
        // A fresh copy for each way, since the in-place run overwrites its input.
        Image input = original;
        const std::vector<std::uint8_t> actual = RunAsAHost(input, p, way.separateOutput);
        EXPECT_EQ(actual, expected);
        // Only a mismatch leaves pictures, written to the working directory for viewing side by
        // side.
        if (actual != expected) {
            WritePicture("host_cycle_actual.ppm", actual, input.width, input.height);
            WritePicture("host_cycle_expected.ppm", expected, input.width, input.height);
        }
        if (way.separateOutput) {
            EXPECT_EQ(input.pixels, original.pixels) << "input untouched";
        }
    }
}

}  // namespace
