/*
 * Pins the colour arithmetic to exact bytes at two levels. Single colours go through FilterCore as
 * one-pixel images, which includes its shortcut for neutral settings, while other tests call
 * MakeShifts and AdjustPixel directly and so see the rounding that the shortcut hides. A full
 * sweep over the colours then counts how many the bare arithmetic changes. Pixels are in blue,
 * green, red order throughout.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "kernel/filter_core.h"

namespace FilterSpace {
namespace {

using Bgr = std::array<int, 3>;

// One colour, the three settings and the resulting bytes. Settings of 180, 500 and 500 mean no
// change, so a hue of 60 turns the colour by 60 - 180 = -120 degrees.
struct ColourCase {
    const char* what;
    Bgr in;
    std::int32_t hue, saturation, value;
    Bgr expected;
};

// Runs the kernel itself over a one-pixel image.
Bgr RunKernel(const Bgr& in, std::int32_t hue, std::int32_t saturation, std::int32_t value) {
    // The table uses int so that failures print as numbers; the kernel needs real bytes.
    std::uint8_t src[3] = {static_cast<std::uint8_t>(in[0]), static_cast<std::uint8_t>(in[1]),
                           static_cast<std::uint8_t>(in[2])};
    std::uint8_t dst[3] = {0, 0, 0};
    filtersettings f;
    f.Width = f.Height = 1;
    // One pixel of three bytes, with no padding.
    f.InStride = f.OutStride = 3;
    f.InChannelCount = f.OutChannelCount = 3;
    f.InData = reinterpret_cast<std::intptr_t>(src);
    f.OutData = reinterpret_cast<std::intptr_t>(dst);
    f.Hue = hue;
    f.Saturation = saturation;
    f.Value = value;
    // Non-fatal, because a fatal assertion can't be used in a function that returns a value. After
    // a refusal the result would be the zeros set above.
    EXPECT_TRUE(FilterCore(&f, 0, 0, 0, 0, nullptr));
    return {dst[0], dst[1], dst[2]};
}

class Colours : public ::testing::TestWithParam<ColourCase> {};

TEST_P(Colours, KernelGivesExactBytes) {
    const ColourCase& c = GetParam();
    EXPECT_EQ(RunKernel(c.in, c.hue, c.saturation, c.value), c.expected) << c.what;
}

// Example for hue 60: blue 100, green 150, red 200 has hue 30; minus 120 gives -90, which wraps to
// 270, and the bytes become 200, 100, 150. For the far settings, 1020 - 180 = 840 is two whole
// turns plus 120, taking red to green. At value 750 the shift is 0.5, so black becomes 0.5 * 255 =
// 127.5 and is cut to 127.
INSTANTIATE_TEST_SUITE_P(
    Table, Colours,
    ::testing::Values(
        ColourCase{"green across 0", {0, 255, 0}, 0, 500, 500, {255, 0, 255}},
        ColourCase{"red shifted back across 0", {0, 0, 255}, 120, 500, 500, {255, 0, 255}},
        ColourCase{"hue 60", {100, 150, 200}, 60, 500, 500, {200, 100, 150}},
        ColourCase{"blue across 360", {255, 0, 0}, 360, 500, 500, {0, 255, 255}},
        ColourCase{"hue 270 shifted by 120 wraps", {200, 100, 150}, 300, 500, 500, {100, 150, 200}},
        ColourCase{"no wrap", {100, 150, 200}, 300, 500, 500, {150, 200, 100}},
        ColourCase{"grey stays grey", {128, 128, 128}, 90, 1000, 500, {128, 128, 128}},
        ColourCase{"saturation 0", {10, 20, 200}, 180, 0, 500, {200, 200, 200}},
        ColourCase{"saturation 1000", {100, 150, 200}, 180, 1000, 500, {0, 100, 200}},
        ColourCase{"value 0", {100, 150, 200}, 180, 500, 0, {0, 0, 0}},
        ColourCase{"black to white", {0, 0, 0}, 180, 500, 1000, {255, 255, 255}},
        ColourCase{"black at 750 truncates 127.5", {0, 0, 0}, 180, 500, 750, {127, 127, 127}},
        ColourCase{"white at 250", {255, 255, 255}, 180, 500, 250, {127, 127, 127}},
        // A shifted hue of exactly 360 lies on the circle: red, not white.
        ColourCase{"cyan to 360 is red", {255, 255, 0}, 360, 500, 500, {0, 0, 255}},
        ColourCase{"magenta to 360 is red", {255, 0, 255}, 240, 500, 500, {0, 0, 255}},
        // Hue settings outside 0 ... 360 from a host's tree go round by whole turns.
        ColourCase{"hue far above", {0, 0, 255}, 180 + 720 + 120, 500, 500, {0, 255, 0}},
        ColourCase{"hue far below", {0, 0, 255}, 180 - 840, 500, 500, {255, 0, 0}},
        ColourCase{"neutral copies exactly", {6, 1, 0}, 180, 500, 500, {6, 1, 0}}),
    [](const ::testing::TestParamInfo<ColourCase>& info) { return "case" + std::to_string(info.index); });

TEST(Arithmetic, NeutralShiftsTruncateTheWayTheFormulaSays) {
    // The arithmetic itself (without the neutral copy) lowers some colours by one step.
    const Shifts neutral = MakeShifts(180, 500, 500);
    // The same colour 6, 1, 0 passes through the kernel unchanged in the table above. Here its
    // green falls to 0, which is why the kernel must copy pixels under neutral settings instead of
    // computing them.
    std::uint8_t out[3];
    const std::uint8_t a[3] = {6, 1, 0};
    AdjustPixel(a, out, neutral);
    // The extra parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((Bgr{out[0], out[1], out[2]}), (Bgr{6, 0, 0}));
    const std::uint8_t b[3] = {3, 0, 1};
    AdjustPixel(b, out, neutral);
    EXPECT_EQ((Bgr{out[0], out[1], out[2]}), (Bgr{3, 0, 0}));
}

// Every colour through the arithmetic with neutral shifts: the exact counts prove that
// each operation is rounded on its own, in the order the formula gives.
TEST(Arithmetic, AllColoursWithNeutralShifts) {
    const Shifts neutral = MakeShifts(180, 500, 500);
    // The first three counters divide up all 256 * 256 * 256 = 16777216 colours, and the expected
    // 8788500 + 7988716 + 0 add up to that.
    std::int64_t unchanged = 0, lowered = 0, other = 0, greysChanged = 0;
    std::uint8_t in[3], out[3];
    for (int r = 0; r < 256; ++r) {
        for (int g = 0; g < 256; ++g) {
            for (int b = 0; b < 256; ++b) {
                in[0] = static_cast<std::uint8_t>(b);
                in[1] = static_cast<std::uint8_t>(g);
                in[2] = static_cast<std::uint8_t>(r);
                AdjustPixel(in, out, neutral);
                bool same = true, ok = true;
                for (int k = 0; k < 3; ++k) {
                    // The difference is signed: 1 means the output is one step lower, while -1, a
                    // raised channel, lands in other.
                    const int d = in[k] - out[k];
                    if (d != 0) same = false;
                    if (d != 0 && d != 1) ok = false;
                }
                if (same)
                    ++unchanged;
                else if (ok)
                    ++lowered;
                else
                    ++other;
                // Greys are counted separately because even one lowered channel would give them a
                // tint.
                if (r == g && g == b && !same) ++greysChanged;
            }
        }
    }
    EXPECT_EQ(unchanged, 8788500);
    EXPECT_EQ(lowered, 7988716);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(greysChanged, 0);
}

// The hue shift is 90 - 180 = -90, the saturation shift (250 - 500) / 500 = -0.5 and the value
// shift (1000 - 500) / 500 = 1. These are exact in binary floating point, so comparing with
// equality is sound. A single step in Value is enough to end neutrality.
TEST(Arithmetic, ShiftsFromParameters) {
    const Shifts s = MakeShifts(90, 250, 1000);
    EXPECT_EQ(s.hue, -90.0);
    EXPECT_EQ(s.saturation, -0.5);
    EXPECT_EQ(s.value, 1.0);
    EXPECT_FALSE(s.neutral);
    EXPECT_TRUE(MakeShifts(180, 500, 500).neutral);
    EXPECT_FALSE(MakeShifts(180, 500, 501).neutral);
}

}  // namespace
}  // namespace FilterSpace
