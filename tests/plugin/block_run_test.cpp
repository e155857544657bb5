// The host library's run of one block, against the real plug-in: in place, with and
// without a mask, the same bytes as the kernel makes; a block the plug-in will not take
// comes back refused, untouched, with the plug-in's reason.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/block_run.h"
#include "kernel/colour_arithmetic.h"
#include "pallix/filter_abi.h"
#include "plugin_library.h"
#include "support/host_tree.h"

namespace {

using FilterSpace::testing::FillRandom;
using FilterSpace::testing::Image;
using PallixHost::Block;
using PallixHost::RunResult;

struct BlockCase {
    const char* name;
    std::int32_t width, height, padding;
    PallixHost::Parameters parameters;
    bool withMask;
};

// 31, 45 and 257 pixels do not fill their last mask byte, and the padding makes rows longer than
// their pixels.
const BlockCase kBlockCases[] = {
    {"wide strip", 257, 16, 0, {90, 650, 400}, false},
    {"padded rows", 31, 7, 5, {300, 200, 800}, false},
    {"masked", 45, 9, 3, {10, 1000, 0}, true},
    {"neutral", 20, 4, 1, {180, 500, 500}, true},
    {"one pixel", 1, 1, 0, {360, 0, 1000}, false},
};

class RunBlockCase : public ::testing::TestWithParam<BlockCase> {};

TEST_P(RunBlockCase, WritesTheKernelsPixelsOverTheBlockAndNothingElse) {
    const BlockCase& c = GetParam();
    Image image(c.width, c.height, c.padding);
    // The seed comes from the size, so each case has its own pixels, the same in every run: 257 x
    // 16 gives 257016.
    FillRandom(image, static_cast<std::uint32_t>(c.width * 1000 + c.height));
    std::vector<std::uint8_t> mask;
    if (c.withMask) {
        mask.resize(static_cast<std::size_t>(PALLIX_MASK_ROW_BYTES(c.width)) * c.height);
        // A fixed pattern of mixed bits, starting 37, 188, 83. As 151 is odd, the first 256 bytes
        // are all different.
        for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::uint8_t>(i * 151 + 37);
    }
    // The kernel over a copy: masked-out pixels and the padding keep their bytes.
    std::vector<std::uint8_t> expected = image.pixels;
    // The expected bytes are made from the image as it is now. This must come before RunBlock,
    // which writes over those same pixels.
    const FilterSpace::Shifts shifts =
        FilterSpace::MakeShifts(c.parameters.hue, c.parameters.saturation, c.parameters.value);
    for (std::int32_t y = 0; y < c.height; ++y)
        FilterSpace::AdjustRow(image.pixels.data() + y * image.stride, expected.data() + y * image.stride,
                               c.withMask ? mask.data() + y * PALLIX_MASK_ROW_BYTES(c.width) : nullptr, 0, c.width,
                               shifts);

    // The block only points at the image and the mask, so both have to stay alive during the run.
    const Block block{image.pixels.data(), c.width, c.height, image.stride, c.withMask ? mask.data() : nullptr};
    const RunResult result = PallixHost::RunBlock(plugin_testing::Plugin(), c.parameters, block);
    EXPECT_EQ(result.status, RunResult::Status::kDone) << result.text;
    EXPECT_TRUE(result.done());
    EXPECT_EQ(result.text, "");
    EXPECT_EQ(image.pixels, expected);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RunBlockCase, ::testing::ValuesIn(kBlockCases), [](const auto& info) {
    std::string name = info.param.name;
    // Test names may hold only letters, digits and underscores, so "wide strip" becomes
    // "wide_strip".
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

// The sizes and stride are what the block claims; the image behind it is 8 x 4 in every case.
struct RefusedCase {
    const char* name;
    std::int32_t width, height, stride;
    bool nullPixels;
    const char* textStart;  // ours
    const char* reason;     // the plug-in's, or ""
};

// Eight pixels of 3 bytes need 24 bytes a row, so with a stride of 10 each row would run into the
// next ones.
const RefusedCase kRefusedCases[] = {
    {"no columns", 0, 4, 24, false, "the filter refused the settings: ", "0 x 4"},
    {"rows overlap", 8, 4, 10, false, "the filter refused the settings: ", "Stride 10"},
    {"no pixels", 8, 4, 24, true, "the filter's settings describe another output image", ""},
};

class RunBlockRefused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RunBlockRefused, LeavesTheBlockAsItWasAndSaysWhy) {
    const RefusedCase& c = GetParam();
    Image image(8, 4, 0);
    FillRandom(image, 3);
    // Kept to show that a refusal comes before any pixel is written.
    const std::vector<std::uint8_t> before = image.pixels;
    const Block block{c.nullPixels ? nullptr : image.pixels.data(), c.width, c.height, c.stride, nullptr};
    const RunResult result = PallixHost::RunBlock(plugin_testing::Plugin(), {90, 650, 400}, block);
    EXPECT_EQ(result.status, RunResult::Status::kRefused);
    EXPECT_FALSE(result.done());
    // rfind with position 0 can match only at the start, so this tests for a prefix. The plug-in's
    // own reason may follow anywhere after it.
    EXPECT_EQ(result.text.rfind(c.textStart, 0), 0u) << result.text;
    EXPECT_NE(result.text.find(c.reason), std::string::npos) << result.text;
    // The whole buffer is compared, also where the block was given no pixel pointer.
    EXPECT_EQ(image.pixels, before);
}

INSTANTIATE_TEST_SUITE_P(Blocks, RunBlockRefused, ::testing::ValuesIn(kRefusedCases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == ' ') ch = '_';
    return name;
});

}  // namespace
