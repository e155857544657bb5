// Every vector row function this build holds against the scalar reference, byte for byte,
// each case once per variant (those the processor cannot run skip, saying so): every
// colour under a grid of settings (one parameter varied at a time, and seeded random
// triples), with and without a mask, in place and to a separate output, in rows of many
// widths; and rows of every short width in buffers of exactly their size, so that
// AddressSanitizer sees any byte read or written past a row or its mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/colour_arithmetic.h"
#include "kernel/row_function.h"

namespace FilterSpace {
namespace {

constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kColours = 1 << 24;

struct Setting {
    std::string name;
    std::int32_t hue, saturation, value;
};

std::string Label(const char* what, std::int32_t v) {
    return std::string(what) + (v < 0 ? "_minus" + std::to_string(-static_cast<std::int64_t>(v)) : std::to_string(v));
}

std::vector<Setting> Grid() {
    std::vector<Setting> grid = {{"neutral", 180, 500, 500}};
    // In range, at and beside the neutral values and the ends; then values only a host's
    // tree can hold (540 shifts the hue by a whole turn).
    for (std::int32_t h : {0, 1, 179, 181, 359, 360, kMin, -720, 540, 5000, kMax})
        grid.push_back({Label("hue", h), h, 500, 500});
    for (std::int32_t s : {0, 1, 499, 501, 999, 1000, kMin, -720, 5000, kMax})
        grid.push_back({Label("saturation", s), 180, s, 500});
    for (std::int32_t v : {0, 1, 499, 501, 999, 1000, kMin, -720, 5000, kMax})
        grid.push_back({Label("value", v), 180, 500, v});
    std::mt19937 rng(20260512);
    for (int i = 0; i < 8; ++i) {
        const auto h = static_cast<std::int32_t>(rng() % 361), s = static_cast<std::int32_t>(rng() % 1001),
                   v = static_cast<std::int32_t>(rng() % 1001);
        grid.push_back({"random" + std::to_string(i), h, s, v});
    }
    for (int i = 0; i < 2; ++i) {
        const auto h = static_cast<std::int32_t>(rng()), s = static_cast<std::int32_t>(rng() % 3001) - 1000,
                   v = static_cast<std::int32_t>(rng() % 3001) - 1000;
        grid.push_back({"random_out_of_range" + std::to_string(i), h, s, v});
    }
    return grid;
}

// Colour c is blue c & 255, green (c >> 8) & 255, red c >> 16.
void FillColours(std::vector<std::uint8_t>& bytes, std::int64_t first, std::int64_t count) {
    bytes.resize(static_cast<std::size_t>(count) * 3);
    for (std::int64_t i = 0; i < count; ++i) {
        const std::int64_t c = first + i;
        bytes[3 * i] = static_cast<std::uint8_t>(c);
        bytes[3 * i + 1] = static_cast<std::uint8_t>(c >> 8);
        bytes[3 * i + 2] = static_cast<std::uint8_t>(c >> 16);
    }
}

// One bit per colour: whole bytes clear, whole bytes set and mixed bytes, so that every
// path of a masked row is taken.
const std::vector<std::uint8_t>& ColourMask() {
    static const std::vector<std::uint8_t> mask = [] {
        std::vector<std::uint8_t> m(kColours / 8);
        std::mt19937 rng(77);
        for (auto& b : m) {
            const std::uint32_t r = rng();
            b = (r & 3) == 0 ? 0x00 : (r & 3) == 1 ? 0xFF : static_cast<std::uint8_t>(r >> 8);
        }
        return m;
    }();
    return mask;
}

// Row widths around the vector steps (4 and 8 pixels), the 64-pixel chunk, and the widths
// from which a chunk is read from the row itself rather than copied (a chunk and 2 pixels
// for four lanes, a chunk and 3 for eight).
constexpr int kWidths[] = {1,  2,  3,  4,   5,   6,   7,   8,   9,   15,  16,   17,  23,
                           24, 25, 63, 64,  65,  66,  67,  71,  127, 128, 129, 130, 131, 200, 1000, 4099};

// Runs `row` over colours [first, first + count) cut into rows of the widths above, each
// row addressing the colour mask as image columns (firstColumn up to 23).
void RunRows(RowFunction row, const std::uint8_t* in, std::uint8_t* out, bool masked, std::int64_t first,
             std::int64_t count, const Shifts& shifts) {
    const std::uint8_t* mask = ColourMask().data();
    std::int64_t done = 0;
    for (std::size_t k = 0; done < count; ++k) {
        const int width = static_cast<int>(std::min<std::int64_t>(kWidths[k % std::size(kWidths)], count - done));
        const std::int64_t colour = first + done;
        const std::int64_t back = std::min<std::int64_t>(static_cast<std::int64_t>(k % 3), colour >> 3);
        const int firstColumn = static_cast<int>((colour & 7) + 8 * back);
        const std::uint8_t* maskRow = masked ? mask + (colour >> 3) - back : nullptr;
        row(in + 3 * done, out + 3 * done, maskRow, firstColumn, width, shifts);
        done += width;
    }
}

// "" when equal, else where and how the first differing pixel differs.
std::string FirstDifference(const std::vector<std::uint8_t>& got, const std::vector<std::uint8_t>& want,
                            const std::vector<std::uint8_t>& in, std::int64_t first, const char* how) {
    if (got == want) return "";
    std::size_t i = 0;
    while (got[i] == want[i]) ++i;
    const std::size_t p = i / 3;
    std::ostringstream text;
    text << how << ": colour (b,g,r) " << int(in[3 * p]) << "," << int(in[3 * p + 1]) << "," << int(in[3 * p + 2])
         << " (index " << first + static_cast<std::int64_t>(p) << ") vector " << int(got[3 * p]) << ","
         << int(got[3 * p + 1]) << "," << int(got[3 * p + 2]) << " scalar " << int(want[3 * p]) << ","
         << int(want[3 * p + 1]) << "," << int(want[3 * p + 2]);
    return text.str();
}

// Colours [first, first + count) the four ways, vector against scalar. The scalar row runs
// once, unmasked: a masked row gives its pixels where the bit is set and leaves the others,
// which the short-row test below and the kernel's own mask tests hold the scalar row to.
std::string CompareSlice(RowFunction vector, std::int64_t first, std::int64_t count, const Shifts& shifts) {
    std::vector<std::uint8_t> in;
    FillColours(in, first, count);
    std::vector<std::uint8_t> reference(in.size());
    RunRows(&AdjustRow, in.data(), reference.data(), false, first, count, shifts);
    // What a masked run leaves in place of unselected pixels in a separate output.
    std::vector<std::uint8_t> prior(in.size());
    for (std::size_t i = 0; i < prior.size(); ++i) prior[i] = static_cast<std::uint8_t>(i * 7 + 3);

    const std::uint8_t* mask = ColourMask().data();
    std::vector<std::uint8_t> want, got;
    for (bool masked : {false, true}) {
        for (bool inPlace : {false, true}) {
            const std::vector<std::uint8_t>& before = inPlace ? in : prior;
            want = reference;
            if (masked) {
                for (std::int64_t i = 0; i < count; ++i) {
                    const std::int64_t c = first + i;
                    if (((mask[c >> 3] >> (c & 7)) & 1) != 0) continue;
                    for (int k = 0; k < 3; ++k) want[3 * i + k] = before[3 * i + k];
                }
            }
            got = before;
            RunRows(vector, inPlace ? got.data() : in.data(), got.data(), masked, first, count, shifts);
            const char* how = masked ? (inPlace ? "masked, in place" : "masked, separate")
                                     : (inPlace ? "in place" : "separate");
            if (std::string d = FirstDifference(got, want, in, first, how); !d.empty()) return d;
        }
    }
    return "";
}

// The vector variants: every row function of the build but the scalar reference.
std::vector<RowVariant> VectorVariants() {
    std::vector<RowVariant> variants;
    for (const RowVariant& v : RowVariants())
        if (v.function != &AdjustRow) variants.push_back(v);
    return variants;
}

// Skips the running case where this machine cannot run the variant.
#define SKIP_UNLESS_THIS_MACHINE_RUNS(variant) \
    if (!(variant).runs) GTEST_SKIP() << "this machine lacks " << (variant).needs << " for the " << (variant).name << " row"

struct AllColoursCase {
    RowVariant variant;
    Setting setting;
};

std::vector<AllColoursCase> AllColoursCases() {
    std::vector<AllColoursCase> cases;
    for (const RowVariant& v : VectorVariants())
        for (const Setting& s : Grid()) cases.push_back({v, s});
    return cases;
}

void PrintTo(const AllColoursCase& c, std::ostream* os) {
    *os << c.variant.name << " row, Hue " << c.setting.hue << ", Saturation " << c.setting.saturation << ", Value "
        << c.setting.value;
}

class VectorRowAllColours : public ::testing::TestWithParam<AllColoursCase> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorRowAllColours);

TEST_P(VectorRowAllColours, SameBytesAsTheScalarRow) {
    const RowVariant& variant = GetParam().variant;
    SKIP_UNLESS_THIS_MACHINE_RUNS(variant);
    const Setting& s = GetParam().setting;
    const Shifts shifts = MakeShifts(s.hue, s.saturation, s.value);

    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
    std::vector<std::string> failures(threads);
    std::vector<std::thread> workers;
    const std::int64_t slice = (kColours + threads - 1) / threads;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            const std::int64_t first = t * slice;
            failures[t] = CompareSlice(variant.function, first, std::min(slice, kColours - first), shifts);
        });
    }
    for (auto& w : workers) w.join();
    for (const std::string& f : failures) EXPECT_EQ(f, "") << variant.name << " row, Hue " << s.hue
                                                          << ", Saturation " << s.saturation << ", Value "
                                                          << s.value;
}

INSTANTIATE_TEST_SUITE_P(Grid, VectorRowAllColours, ::testing::ValuesIn(AllColoursCases()),
                         [](const ::testing::TestParamInfo<AllColoursCase>& info) {
                             return std::string(info.param.variant.name) + "_" + info.param.setting.name;
                         });

}  // namespace

// Found by argument lookup of the variant's own namespace.
void PrintTo(const RowVariant& v, std::ostream* os) { *os << v.name << " row"; }

namespace {

class VectorRowEdges : public ::testing::TestWithParam<RowVariant> {};
GTEST_ALLOW_UNINSTANTIATED_PARAMETERIZED_TEST(VectorRowEdges);

// Rows of 1 to 9 pixels (and a few around the vector steps and the chunk's end), each
// starting at every mask bit offset, in buffers exactly as long as the row and its mask.
TEST_P(VectorRowEdges, ShortRowsTouchOnlyTheirOwnBytes) {
    const RowVariant& variant = GetParam();
    SKIP_UNLESS_THIS_MACHINE_RUNS(variant);
    const RowFunction vector = variant.function;
    const Setting settings[] = {{"", 90, 700, 400}, {"", 360, 1000, 500}, {"", kMax, 300, 800}};
    std::mt19937 rng(5);
    for (const Setting& s : settings) {
        const Shifts shifts = MakeShifts(s.hue, s.saturation, s.value);
        for (int width : {1, 2, 3, 4, 5, 6, 7, 8, 9, 15, 16, 17, 23, 24, 25, 63, 64, 65, 66, 67, 130, 131}) {
            for (int firstColumn = 0; firstColumn < 16; ++firstColumn) {
                std::vector<std::uint8_t> in(static_cast<std::size_t>(width) * 3);
                for (auto& b : in) b = static_cast<std::uint8_t>(rng());
                std::vector<std::uint8_t> mask(static_cast<std::size_t>(firstColumn + width + 7) / 8);
                for (auto& b : mask) b = static_cast<std::uint8_t>(rng());
                for (bool masked : {false, true}) {
                    const std::uint8_t* maskRow = masked ? mask.data() : nullptr;
                    std::vector<std::uint8_t> want(in.size(), 0x5A), got(in.size(), 0x5A);
                    AdjustRow(in.data(), want.data(), maskRow, firstColumn, width, shifts);
                    vector(in.data(), got.data(), maskRow, firstColumn, width, shifts);
                    ASSERT_EQ(got, want) << "separate, width " << width << ", column " << firstColumn
                                         << ", masked " << masked << ", Hue " << s.hue;
                    std::vector<std::uint8_t> wantInPlace = in, gotInPlace = in;
                    AdjustRow(wantInPlace.data(), wantInPlace.data(), maskRow, firstColumn, width, shifts);
                    vector(gotInPlace.data(), gotInPlace.data(), maskRow, firstColumn, width, shifts);
                    ASSERT_EQ(gotInPlace, wantInPlace) << "in place, width " << width << ", column "
                                                       << firstColumn << ", masked " << masked;
                }
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, VectorRowEdges, ::testing::ValuesIn(VectorVariants()),
                         [](const ::testing::TestParamInfo<RowVariant>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace FilterSpace
