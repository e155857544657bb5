/*
 * Runs ImageFilter::ExecuteFilter on whole host trees and checks the pixels, counters and return
 * value it leaves behind. A typical test points a tree at images and HostVariables on its own
 * stack, flattens it with Marshal and passes in the bytes; results come back through the addresses
 * held in the tree, so those objects must outlive the call. Expected pixels come from the row and
 * pixel kernels called directly, so these tests cover the plumbing around that arithmetic rather
 * than the arithmetic itself. The last test skips the tree and calls FilterCore on a hand-filled
 * record.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "filter/image_filter.h"
#include "kernel/filter_core.h"
#include "platform/message_box.h"
#include "support/host_tree.h"

namespace FilterSpace {
namespace {

using testing::HostTreeOptions;
using testing::HostVariables;
using testing::Image;
using testing::Marshal;

// The expected result, computed row by row with the per-pixel arithmetic.
Image Expected(const Image& in, std::int32_t hue, std::int32_t saturation, std::int32_t value) {
    // Starting from a copy gives the result the input's size and stride; AdjustRow then overwrites
    // the pixels of each row.
    Image out = in;
    const Shifts s = MakeShifts(hue, saturation, value);
    for (int y = 0; y < in.height; ++y)
        AdjustRow(in.pixels.data() + y * in.stride, out.pixels.data() + y * out.stride, nullptr, 0, in.width, s);
    return out;
}

// Collects message texts while it lives. The handler holds a raw pointer to this object, so the
// destructor must unregister it, or a later message would write into a dead vector.
struct SilentMessages {
    std::vector<std::u16string> texts;
    SilentMessages() {
        SetMessageHandler([](const char16_t* t, void* self) { static_cast<SilentMessages*>(self)->texts.push_back(t); },
                          this);
    }
    ~SilentMessages() { SetMessageHandler(nullptr, nullptr); }
};

TEST(ExecuteFilter, AdjustsTheImageAndFinishesTheCounters) {
    Image in(61, 17, 3);
    testing::FillRandom(in, 21);
    Image out(61, 17, 1);
    HostVariables vars;
    vars.kill = 0;
    HostTreeOptions o{.input = &in, .output = &out, .variables = &vars, .hue = 40, .saturation = 650, .value = 450};
    const auto bytes = Marshal(*testing::MakeHostTree(o));
    const auto copy = bytes;

    ASSERT_TRUE(ImageFilter::ExecuteFilter(bytes.data()));
    const Image want = Expected(in, 40, 650, 450);
    // Each image steps by its own stride, as the two are built with different third arguments.
    // Only the 61 * 3 = 183 pixel bytes of a row are compared.
    for (int y = 0; y < in.height; ++y)
        ASSERT_EQ(std::memcmp(out.pixels.data() + y * out.stride, want.pixels.data() + y * want.stride, 61 * 3), 0);
    EXPECT_EQ(vars.total, 61 * 17);
    EXPECT_EQ(vars.progress, 61 * 17);
    EXPECT_EQ(vars.kill, 0);
    EXPECT_EQ(bytes, copy);  // the host's buffer is only read
}

TEST(ExecuteFilter, InPlaceWithDefaultsIsAnExactCopy) {
    Image in(33, 9);
    testing::FillRandom(in, 2);
    const Image original = in;
    // With no output given the result lands in the input image, and without parameters the
    // filter's own defaults apply; these must leave every byte as it was.
    HostTreeOptions o{.input = &in, .withParameters = false};
    ASSERT_TRUE(ImageFilter::ExecuteFilter(Marshal(*testing::MakeHostTree(o)).data()));
    EXPECT_TRUE(in.pixels == original.pixels);
}

TEST(ExecuteFilter, KillFlagStopsEarlyYetCountersEndAtTheTotal) {
    Image in(20, 30);
    testing::FillRandom(in, 4);
    Image out(20, 30);
    std::fill(out.pixels.begin(), out.pixels.end(), 0x5A);
    HostVariables vars;
    vars.kill = 1;
    HostTreeOptions o{.input = &in, .output = &out, .variables = &vars, .hue = 10};
    ASSERT_TRUE(ImageFilter::ExecuteFilter(Marshal(*testing::MakeHostTree(o)).data()));
    // Byte 20 * 3 * 2 = 120 is where row 2 starts, and it still holds the fill value.
    EXPECT_EQ(out.pixels[20 * 3 * 2], 0x5A);  // row 2 never written
    // Progress reaches 20 * 30 = 600 although rows were skipped, and the kill flag is cleared; a
    // stopped run still returns true.
    EXPECT_EQ(vars.progress, 600);
    EXPECT_EQ(vars.total, 600);
    EXPECT_EQ(vars.kill, 0);
}

TEST(ExecuteFilter, KernelRefusalStillFinishesTheCounters) {
    Image in(10, 10);
    HostVariables vars;
    vars.kill = 1;
    auto tree = testing::MakeHostTree({.input = &in, .variables = &vars});
    xml_node* output = nullptr;
    ASSERT_TRUE(tree->XmlGetChildByName(output, u"OutputImage0"));
    // A walkable layout of its own whose channels differ from the input's: the kernel
    // refuses it, after the counters were set.
    output->XmlSetChildValueByName(u"ChannelCount", 4);
    output->XmlSetChildValueByName(u"PixelSize", 32);
    // Ten pixels of four bytes make 40, so the layout agrees with itself and only the channel
    // count clashes with the input.
    output->XmlSetChildValueByName(u"Stride", 40);
    EXPECT_FALSE(ImageFilter::ExecuteFilter(Marshal(*tree).data()));
    EXPECT_EQ(vars.progress, 100);
    EXPECT_EQ(vars.kill, 0);
}

TEST(ExecuteFilter, RefusedTreesWriteNoHostVariable) {
    SilentMessages messages;
    Image in(10, 10);
    HostVariables vars;
    // A nonzero start value exposes a stray reset, since finishing the counters would set it to 0.
    vars.kill = 3;

    EXPECT_FALSE(ImageFilter::ExecuteFilter(nullptr));

    auto noInput = testing::MakeHostTree({.input = &in, .variables = &vars});
    noInput->XmlRemoveChildByName(u"InputImage0");
    EXPECT_FALSE(ImageFilter::ExecuteFilter(Marshal(*noInput).data()));

    auto noOutput = testing::MakeHostTree({.input = &in, .variables = &vars});
    noOutput->XmlRemoveChildByName(u"OutputImage0");
    EXPECT_FALSE(ImageFilter::ExecuteFilter(Marshal(*noOutput).data()));
    // Three calls have been refused by now, yet only one message was reported in total.
    ASSERT_EQ(messages.texts.size(), 1u);
    EXPECT_EQ(messages.texts[0], u"XmlToMyStruct - 1 - False");

    auto badNumber = testing::MakeHostTree({.input = &in, .variables = &vars});
    badNumber->XmlSetChildValueByName(u"Pallix!ExecutionSize", u"four", false);
    // Unparsable text leaves as an exception, not as a false return.
    EXPECT_THROW(ImageFilter::ExecuteFilter(Marshal(*badNumber).data()), tree_number_format_error);

    // A P that understates the content: the texts read as empty, nothing is found.
    auto whole = Marshal(*testing::MakeHostTree({.input = &in, .variables = &vars}));
    // Overwrites the leading four bytes of the buffer, leaving the content itself intact.
    const std::int32_t understated = 40;
    std::memcpy(whole.data(), &understated, 4);
    EXPECT_FALSE(ImageFilter::ExecuteFilter(whole.data()));

    // One check serves all the refusals above, because their trees share vars.
    EXPECT_EQ(vars.progress, -1);
    EXPECT_EQ(vars.total, -1);
    EXPECT_EQ(vars.kill, 3);
}

TEST(ExecuteFilter, RunsWithoutAnyHostVariable) {
    Image in(12, 12);
    testing::FillRandom(in, 9);
    Image out(12, 12);
    ASSERT_TRUE(ImageFilter::ExecuteFilter(
        Marshal(*testing::MakeHostTree({.input = &in, .output = &out, .value = 900})).data()));
    EXPECT_TRUE(out.pixels == Expected(in, 180, 500, 900).pixels);
}

TEST(ExecuteFilter, PublicFilterCoreRunsTheKernelOverARectangle) {
    Image in(10, 10);
    testing::FillRandom(in, 13);
    Image out(10, 10);
    filtersettings f;
    f.Width = f.Height = 10;
    f.InStride = f.OutStride = 30;
    f.InChannelCount = f.OutChannelCount = 3;
    f.InData = in.address();
    f.OutData = out.address();
    // Saturation and Value are left at the record's defaults, which the expected pixel below takes
    // to be 500 each.
    f.Hue = 0;
    ASSERT_TRUE(ImageFilter::FilterCore(&f, 2, 3, 4, 5));
    std::uint8_t want[3];
    AdjustPixel(in.at(2, 3), want, MakeShifts(0, 500, 500));
    // Input pixel (2, 3) lands at output (0, 0): the rectangle's offset applies to the source
    // only.
    EXPECT_EQ(std::memcmp(out.at(0, 0), want, 3), 0);
}

}  // namespace
}  // namespace FilterSpace
