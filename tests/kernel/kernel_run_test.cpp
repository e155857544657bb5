/*
 * Runs FilterCore over whole images and checks what surrounds the arithmetic: strides, masks,
 * regions, progress, the kill flag and refused records. A KernelJob ties two images and the
 * settings into a record and can lend its own counter and flag in the host's place. Expected
 * pixels come from AdjustPixel on the untouched source, so these tests judge which pixels are
 * processed and where they land, not the colour formula. Output buffers are often filled with a
 * marker byte first, to show what was left alone.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "kernel/filter_core.h"
#include "support/host_tree.h"

namespace FilterSpace {
namespace {

using testing::Image;

// Once WithHostVariables has run, the record points at this object's own progress and kill
// members, so the job must not be copied or moved before the kernel call.
struct KernelJob {
    filtersettings f;
    std::int32_t progress = 0;
    std::int32_t kill = 0;

    // The default settings differ from the neutral 180, 500, 500, so the kernel computes its
    // pixels and doesn't just copy them.
    KernelJob(Image& in, Image& out, std::int32_t hue = 90, std::int32_t saturation = 700, std::int32_t value = 400)
        : f(testing::RecordFor(in, out, hue, saturation, value)) {}
    void WithHostVariables() {
        f.ProcessingPtr = reinterpret_cast<std::intptr_t>(&progress);
        f.KillSignal = reinterpret_cast<std::intptr_t>(&kill);
    }
};

// The expected output of one pixel, computed by the per-pixel arithmetic.
void ExpectAdjusted(Image& in, int x, int y, const std::uint8_t* got, const filtersettings& f) {
    std::uint8_t want[3];
    // The image passed in must still hold the source pixels; after an in-place run that means a
    // copy kept from before.
    AdjustPixel(in.at(x, y), want, MakeShifts(f.Hue, f.Saturation, f.Value));
    // A fatal assertion in a helper leaves only the helper, so the caller's loop goes on to the
    // next pixel.
    ASSERT_EQ(std::memcmp(got, want, 3), 0) << "pixel " << x << "," << y;
}

TEST(KernelRun, WholeImageInPlaceAndSeparateGiveTheSameBytes) {
    Image in(37, 23, 5);
    testing::FillRandom(in, 7);
    Image separate(37, 23, 1);
    KernelJob a(in, separate);
    ASSERT_TRUE(FilterCore(&a.f, 0, 0, 0, 0, nullptr));

    // The copy takes the in-place run, which overwrites its source, and leaves the original for
    // computing the expected pixels.
    Image inPlace = in;
    KernelJob b(inPlace, inPlace);
    ASSERT_TRUE(FilterCore(&b.f, 0, 0, 0, 0, nullptr));

    for (int y = 0; y < in.height; ++y)
        for (int x = 0; x < in.width; ++x) {
            // The separate output is checked against the arithmetic and then serves as the
            // reference for the in-place one.
            ExpectAdjusted(in, x, y, separate.at(x, y), a.f);
            ASSERT_EQ(std::memcmp(separate.at(x, y), inPlace.at(x, y), 3), 0);
        }
    // Padding bytes after each row are not pixels and stay as they were.
    for (int y = 0; y < in.height; ++y)
        for (int k = in.width * 3; k < in.stride; ++k)
            ASSERT_EQ(inPlace.pixels[y * in.stride + k], in.pixels[y * in.stride + k]);
}

TEST(KernelRun, NeutralSettingsLeaveEveryColourUnchanged) {
    // 4096 * 4096 = 2^24 pixels, just enough to hold each 24-bit colour once.
    Image in(4096, 4096);
    for (int y = 0; y < 4096; ++y)
        for (int x = 0; x < 4096; ++x) {
            // The pixel's index is its colour, low byte in blue. At x = 1, y = 2 it is 8193, or
            // 0x2001, giving blue 1, green 32 and red 0.
            const std::uint32_t c = static_cast<std::uint32_t>(y) * 4096 + x;
            in.at(x, y)[0] = static_cast<std::uint8_t>(c);
            in.at(x, y)[1] = static_cast<std::uint8_t>(c >> 8);
            in.at(x, y)[2] = static_cast<std::uint8_t>(c >> 16);
        }
    Image out(4096, 4096);
    KernelJob run(in, out, 180, 500, 500);
    ASSERT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, nullptr));
    EXPECT_TRUE(out.pixels == in.pixels);
}

TEST(KernelRun, MaskSelectsPixelsInImageCoordinates) {
    // Width 10: mask rows of 2 bytes; pixel 9 is bit 1 of the second byte.
    Image in(10, 3);
    testing::FillRandom(in, 3);
    // Bits count from the lowest one up. Row 0 selects pixels 0, 2 and 9, row 1 selects none and
    // row 2 selects the whole row.
    std::vector<std::uint8_t> mask = {0b00000101, 0b10, 0x00, 0x00, 0xFF, 0xFF};
    // Neutral settings copy and others compute, so the mask has to be respected on both routes.
    for (bool neutral : {false, true}) {
        Image out(10, 3);
        std::fill(out.pixels.begin(), out.pixels.end(), 0xAB);
        KernelJob run(in, out, neutral ? 180 : 90, 500, neutral ? 500 : 800);
        run.f.MaskData = reinterpret_cast<std::intptr_t>(mask.data());
        ASSERT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, nullptr));
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 10; ++x) {
                // Repeats the mask lookup independently: pixel 9 of row 0 is bit 9 % 8 = 1 of byte
                // 0 * 2 + 9 / 8 = 1, which is set.
                const bool set = (mask[y * 2 + x / 8] >> (x % 8)) & 1;
                const std::uint8_t* got = out.at(x, y);
                if (!set) {
                    EXPECT_EQ(got[0], 0xAB);
                    EXPECT_EQ(got[2], 0xAB);
                } else if (neutral) {
                    EXPECT_EQ(std::memcmp(got, in.at(x, y), 3), 0);
                } else {
                    ExpectAdjusted(in, x, y, got, run.f);
                }
            }
    }
}

TEST(KernelRun, AllOnesMaskEqualsNoMask) {
    Image in(19, 7);
    testing::FillRandom(in, 11);
    // 19 pixels need 3 mask bytes a row. The 5 spare bits at the end of each row are ones as well
    // and must not change the result.
    std::vector<std::uint8_t> ones(3 * 7, 0xFF);
    Image plain(19, 7), masked(19, 7);
    KernelJob a(in, plain), b(in, masked);
    b.f.MaskData = reinterpret_cast<std::intptr_t>(ones.data());
    ASSERT_TRUE(FilterCore(&a.f, 0, 0, 0, 0, nullptr));
    ASSERT_TRUE(FilterCore(&b.f, 0, 0, 0, 0, nullptr));
    EXPECT_TRUE(plain.pixels == masked.pixels);
}

// A requested region and its clamped form in a 100 x 100 image. A start of 90 with width 50 keeps
// 100 - 90 = 10 columns; a start of 500 moves to 99 and keeps one. Sizes of zero or less reach to
// the edge.
struct RegionCase {
    std::int32_t sx, sy, sw, sh;
    std::int32_t x0, y0, w, h;  // the clamped region
};

class Regions : public ::testing::TestWithParam<RegionCase> {};

TEST_P(Regions, ClampedIntoTheImageAndWrittenFromTheOutputStart) {
    const RegionCase& c = GetParam();
    Image in(100, 100);
    testing::FillRandom(in, 5);
    Image out(100, 100);
    std::fill(out.pixels.begin(), out.pixels.end(), 0xCD);
    KernelJob run(in, out);
    run.WithHostVariables();
    ASSERT_TRUE(FilterCore(&run.f, c.sx, c.sy, c.sw, c.sh, nullptr));
    for (int y = 0; y < 100; ++y)
        for (int x = 0; x < 100; ++x) {
            // Output pixel (x, y) comes from input pixel (x0 + x, y0 + y), so the region lands in
            // the output's top left corner; beyond its width and height the marker must remain.
            if (x < c.w && y < c.h)
                ExpectAdjusted(in, c.x0 + x, c.y0 + y, out.at(x, y), run.f);
            else
                ASSERT_EQ(out.at(x, y)[1], 0xCD) << x << "," << y;
        }
    // Progress counts the clamped region and not the image: 70 * 60 = 4200 for the case starting
    // at (30, 40).
    EXPECT_EQ(run.progress, c.w * c.h);
}

INSTANTIATE_TEST_SUITE_P(Table, Regions,
                         ::testing::Values(RegionCase{-10, 0, 20, 5, 0, 0, 20, 5},
                                           RegionCase{500, 0, 0, 3, 99, 0, 1, 3},
                                           RegionCase{30, 40, 0, 0, 30, 40, 70, 60},
                                           RegionCase{90, 95, 50, 50, 90, 95, 10, 5},
                                           RegionCase{0, -3, 7, 200, 0, 0, 7, 100},
                                           RegionCase{5, 500, -1, -1, 5, 99, 95, 1}),
                         [](const ::testing::TestParamInfo<RegionCase>& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so the index is used instead of the signed coordinates.
                             return "case" + std::to_string(info.index);
                         });

TEST(KernelRun, ProgressWithoutUpdaterAddsEachRow) {
    Image in(100, 50), out(100, 50);
    KernelJob run(in, out);
    run.WithHostVariables();
    run.progress = 7;  // the kernel adds; ExecuteFilter is the one that resets
    ASSERT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, nullptr));
    EXPECT_EQ(run.progress, 7 + 5000);
}

TEST(KernelRun, ProgressWithUpdaterIsAddedUnderTheLock) {
    Image in(100, 100), out(100, 100);
    KernelJob run(in, out);
    run.WithHostVariables();
    Semaphore updater(1, 1);
    ASSERT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, &updater));
    EXPECT_EQ(run.progress, 10000);
    EXPECT_TRUE(updater.WaitFor(0));  // released after every addition
}

// With an updater, narrow rows are offered together, at least 10000 pixels at a time; the
// rows held back still reach the counter, at the end and before a kill's return.
TEST(KernelRun, RowsHeldBackWithAnUpdaterReachTheCounter) {
    struct Case {
        std::int32_t width, height, kill;
        std::int32_t expected;
    };
    // 50 x 30 makes 1500 pixels, below the limit, so they arrive only at the end. At width 130, 77
    // rows make the first 10010 pixels, another 77 the next, and the last 46 rows bring 5980. The
    // killed run reports its single finished row of 8.
    for (const Case& c : {Case{50, 30, 0, 1500}, Case{130, 200, 0, 26000}, Case{8, 6, 1, 8}}) {
        Image in(c.width, c.height), out(c.width, c.height);
        KernelJob run(in, out);
        run.WithHostVariables();
        run.kill = c.kill;
        Semaphore updater(1, 1);
        ASSERT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, &updater));
        EXPECT_EQ(run.progress, c.expected) << c.width << " x " << c.height;
        EXPECT_TRUE(updater.WaitFor(0));  // released after every addition
    }
}

TEST(KernelRun, BusyUpdaterDefersLargeReportsWithABoundedWait) {
    // Rows of 20000 pixels wait at most about 10 ms for a held updater, then go on.
    Image in(20000, 3), out(20000, 3);
    KernelJob run(in, out);
    run.WithHostVariables();
    Semaphore updater(1, 1);
    // Nothing releases the semaphore during the call, so each attempt of the kernel to take it has
    // to time out.
    updater.Wait();  // held by "another worker" for the whole call
    const auto start = std::chrono::steady_clock::now();
    // Progress that could not be reported doesn't make the run fail.
    ASSERT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, &updater));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(run.progress, 0);
    // A row of 20000 pixels is above the limit for holding back, so each of the three rows makes
    // its own attempt: 3 * 10 ms. The upper bound is wide, to allow for slow machines.
    EXPECT_GE(elapsed, std::chrono::milliseconds(30));
    EXPECT_LT(elapsed, std::chrono::seconds(5));
}

TEST(KernelRun, KillFlagSetBeforeTheRunStopsAfterTheFirstRow) {
    Image in(8, 6), out(8, 6);
    testing::FillRandom(in, 1);
    std::fill(out.pixels.begin(), out.pixels.end(), 0xEE);
    KernelJob run(in, out);
    run.WithHostVariables();
    run.kill = 1;
    // A stopped run also returns true, so the result alone doesn't tell a caller whether the image
    // was finished.
    EXPECT_TRUE(FilterCore(&run.f, 0, 0, 0, 0, nullptr));
    for (int x = 0; x < 8; ++x) ExpectAdjusted(in, x, 0, out.at(x, 0), run.f);
    // Starts at the first byte of the second row and runs to the end of the buffer, so row padding
    // is covered too.
    for (std::size_t i = static_cast<std::size_t>(out.stride); i < out.pixels.size(); ++i)
        ASSERT_EQ(out.pixels[i], 0xEE);
    EXPECT_EQ(run.progress, 8);
    EXPECT_EQ(run.kill, 1);  // only read
}

TEST(KernelRun, RefusedRecordsTouchNothing) {
    Image in(4, 4), out(4, 4);
    std::fill(out.pixels.begin(), out.pixels.end(), 0x11);
    const std::vector<std::uint8_t> before = out.pixels;
    // Each entry spoils a valid record in one respect. The 4-pixel rows need 4 * 3 = 12 bytes, so
    // a stride of 11 is one byte short, and 10000 channels would need 40000.
    struct Refusal {
        const char* what;
        void (*spoil)(filtersettings&);
    };
    const Refusal refusals[] = {
        {"no input", [](filtersettings& f) { f.InData = 0; }},
        {"no output", [](filtersettings& f) { f.OutData = 0; }},
        {"zero width", [](filtersettings& f) { f.Width = 0; }},
        {"negative height", [](filtersettings& f) { f.Height = -2; }},
        {"channel counts differ", [](filtersettings& f) { f.OutChannelCount = 4; }},
        {"two channels", [](filtersettings& f) { f.InChannelCount = f.OutChannelCount = 2; }},
        {"input rows shorter than their pixels", [](filtersettings& f) { f.InStride = 11; }},
        {"input Stride 0", [](filtersettings& f) { f.InStride = 0; }},
        {"channels beyond the rows", [](filtersettings& f) { f.InChannelCount = f.OutChannelCount = 10000; }},
        {"output rows shorter than the region's pixels", [](filtersettings& f) { f.OutStride = -11; }},
    };
    for (const auto& r : refusals) {
        // A new job for each entry, so that no spoiled field carries over to the next.
        KernelJob run(in, out);
        run.WithHostVariables();
        run.kill = 0;
        r.spoil(run.f);
        EXPECT_FALSE(FilterCore(&run.f, 0, 0, 0, 0, nullptr)) << r.what;
        EXPECT_EQ(run.progress, 0) << r.what;
        // The output is shared by the whole loop, so the checks in the kernel have to come before
        // its first write.
        EXPECT_TRUE(out.pixels == before) << r.what;
    }
    EXPECT_FALSE(FilterCore(nullptr, 0, 0, 0, 0, nullptr));
}

}  // namespace
}  // namespace FilterSpace
