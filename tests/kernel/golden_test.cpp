// Pins the scalar reference: one seeded image under a table of settings, hashed. A change
// of any output byte of the reference arithmetic changes a hash here. The expected
// hashes were taken from the scalar kernel before any vector variant existed.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "kernel/colour_arithmetic.h"
#include "kernel/filter_core.h"
#include "support/host_tree.h"

namespace FilterSpace {
namespace {

std::uint64_t Fnv1a(const std::vector<std::uint8_t>& bytes) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::uint8_t b : bytes) {
        h ^= b;
        h *= 1099511628211ull;
    }
    return h;
}

// 256 x 257 pixels: the first row walks every grey, the others are seeded noise.
testing::Image GoldenImage() {
    testing::Image image(256, 257);
    testing::FillRandom(image, 20261222);
    for (int x = 0; x < 256; ++x)
        for (int c = 0; c < 3; ++c) image.at(x, 0)[c] = static_cast<std::uint8_t>(x);
    return image;
}

struct Golden {
    std::int32_t hue, saturation, value;
    std::uint64_t hash;
};

constexpr Golden kGolden[] = {
#include "golden_hashes.inc"
};

std::uint64_t HashOf(std::int32_t hue, std::int32_t saturation, std::int32_t value) {
    testing::Image in = GoldenImage();
    testing::Image out(in.width, in.height);
    filtersettings f = testing::RecordFor(in, out, hue, saturation, value);
    EXPECT_TRUE(FilterCore(&f, 0, 0, 0, 0, nullptr));
    return Fnv1a(out.pixels);
}

TEST(GoldenChecksums, ScalarReferenceKeepsItsBytes) {
    for (const Golden& g : kGolden) {
        EXPECT_EQ(HashOf(g.hue, g.saturation, g.value), g.hash)
            << "Hue " << g.hue << ", Saturation " << g.saturation << ", Value " << g.value;
    }
}

}  // namespace
}  // namespace FilterSpace
