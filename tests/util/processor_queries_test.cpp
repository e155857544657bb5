#include <gtest/gtest.h>

#include <cstdint>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif
#include <cstring>
#include <string>
#include <vector>

#include "util/processor_queries.h"
#include "util/text_conversion.h"

namespace FilterSpace {
namespace {

using namespace std::string_literals;

std::vector<std::uint8_t> AsBytes(const std::string& s) { return {s.begin(), s.end()}; }

// A run of spaces shrinks to one space wherever it stands, also at the start and the end, so
// nothing is trimmed completely.
TEST(ProcessorName, FoldsRunsOfSpacesAndStopsAtTheFirstZero) {
    struct Case {
        // A std::string with an explicit length, so that the text behind an embedded zero reaches
        // the buffer and the test can show that it is ignored.
        std::string brand;
        std::string text;
    };
    const std::string full48 = "Intel(R) Xeon(R) Platinum 8375C CPU @ 2.90GHz ab";  // 48 bytes, no zero
    ASSERT_EQ(full48.size(), 48u);
    for (const Case& c : {
             Case{"Fast   Chip"s, "Fast Chip"s},
             Case{"      Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"s, " Intel(R) Xeon(R) CPU E5-2680 v4 @ 2.40GHz"s},
             Case{"AMD Ryzen 9 7950X 16-Core Processor             "s, "AMD Ryzen 9 7950X 16-Core Processor "s},
             Case{"  a  b  "s, " a b "s},
             Case{"a\tb \t c"s, "a\tb \t c"s},  // only spaces fold
             Case{"Before\0after"s, "Before"s},
             Case{"\0whole"s, ""s},
             Case{""s, ""s},
         }) {
        // The zeros behind the copied brand end the text; a brand may be at most 64 bytes long
        // here.
        std::vector<std::uint8_t> buffer(64, 0);
        std::memcpy(buffer.data(), c.brand.data(), c.brand.size());
        EXPECT_EQ(FoldProcessorBrand(buffer), c.text) << c.brand;
    }

    // 48 bytes with no zero end where the three leaves end, bytes 48 to 63 being zero.
    std::vector<std::uint8_t> buffer(64, 0);
    std::memcpy(buffer.data(), full48.data(), 48);
    EXPECT_EQ(FoldProcessorBrand(buffer), full48);
    // A buffer with no zero at all ends at its last byte.
    EXPECT_EQ(FoldProcessorBrand(AsBytes(std::string(64, 'x'))), std::string(64, 'x'));
    EXPECT_EQ(FoldProcessorBrand(AsBytes(std::string(64, ' '))), " ");
}

// A processor given by its brand text and its highest extended leaf; it records the leaves asked.
struct FakeProcessor {
    std::string brand;  // up to 48 bytes
    std::uint32_t highest;
    // Holds the leaves in call order, repeats included, so a superfluous or misplaced request
    // shows up.
    std::vector<std::uint32_t> asked;

    CpuidRegisters operator()(std::uint32_t leaf) {
        asked.push_back(leaf);
        // The first value is the highest extended leaf. The others are nonzero, so storing them as
        // brand text by mistake would spoil a buffer that should be zero.
        if (leaf == 0x80000000) return {highest, 0x68747541, 0x444D4163, 0x69746E65};
        if (leaf < 0x80000002 || leaf > 0x80000004) return {};
        std::uint8_t bytes[16] = {};
        // Each leaf carries 16 bytes of the brand: leaf 0x80000003 starts at byte 16. A brand that
        // ends early leaves the rest zero.
        const std::size_t from = 16 * (leaf - 0x80000002);
        for (std::size_t i = 0; i < 16 && from + i < brand.size(); ++i) bytes[i] = brand[from + i];
        // Packs four characters with the first in the low byte, so "0123" becomes 0x33323130. The
        // casts come before the shifts because a byte would otherwise be promoted to int, and a
        // shift by 24 could reach its sign bit.
        auto word = [&](int k) {
            return std::uint32_t(bytes[4 * k]) | std::uint32_t(bytes[4 * k + 1]) << 8 |
                   std::uint32_t(bytes[4 * k + 2]) << 16 | std::uint32_t(bytes[4 * k + 3]) << 24;
        };
        return {word(0), word(1), word(2), word(3)};
    }
};

TEST(ProcessorName, BrandBufferFromTheExtendedLeaves) {
    // The characters differ except for the two spaces, so swapped leaves or registers change the
    // result. The spaces are bytes 36 and 37, in the part that comes from the third leaf.
    const std::string brand = "0123456789abcdefGHIJKLMNOPQRSTUVwxyz  ,.-+*/()[]";  // 48 bytes
    ASSERT_EQ(brand.size(), 48u);
    struct Case {
        std::uint32_t highest;
        std::size_t filled;  // brand bytes stored
        std::vector<std::uint32_t> asked;
    };
    for (const Case& c : {
             Case{0x80000000, 0, {0x80000000}},
             Case{0x80000001, 0, {0x80000000}},
             Case{0x80000002, 16, {0x80000000, 0x80000002}},
             Case{0x80000003, 32, {0x80000000, 0x80000002, 0x80000003}},
             Case{0x80000004, 48, {0x80000000, 0x80000002, 0x80000003, 0x80000004}},
             Case{0x80000008, 48, {0x80000000, 0x80000002, 0x80000003, 0x80000004}},
             Case{0x00000000, 0, {0x80000000}},  // a processor that answers extended leaves with 0
         }) {
        FakeProcessor cpu{brand, c.highest, {}};
        // The reference wrapper makes the calls land on cpu itself; a copy would record the leaves
        // and leave cpu.asked empty.
        const auto buffer = ReadProcessorBrand(std::ref(cpu));
        std::vector<std::uint8_t> expected(64, 0);
        std::memcpy(expected.data(), brand.data(), c.filled);
        EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.end()), expected) << std::hex << c.highest;
        // Leaf 0x80000000 must be asked first and once, and no leaf above the highest it reports
        // may follow.
        EXPECT_EQ(cpu.asked, c.asked) << std::hex << c.highest;
        // Folding the two spaces shortens the full 48 bytes to 47 characters. Shorter fills of 0,
        // 16 or 32 bytes stop before the spaces, so their text is as long as the fill.
        EXPECT_EQ(FoldProcessorBrand(buffer), "0123456789abcdefGHIJKLMNOPQRSTUVwxyz ,.-+*/()[]"s.substr(0, c.filled == 48 ? 47 : c.filled));
    }
}

// Each query reads its own published bit of leaf 1 and no other.
TEST(ProcessorQueries, EachReadsItsFeatureBit) {
    struct Case {
        // A pointer to member lets each row name the register that its bit belongs to.
        std::uint32_t CpuidRegisters::*reg;
        int bit;
        // The expected answers when the bit of this row is the only one set.
        bool mmx, sse, sse2, sse3;
    };
    for (const Case& c : {
             Case{&CpuidRegisters::edx, 23, true, false, false, false},
             Case{&CpuidRegisters::edx, 25, false, true, false, false},
             Case{&CpuidRegisters::edx, 26, false, false, true, false},
             Case{&CpuidRegisters::ecx, 0, false, false, false, true},
             // Neighbours that a wrong mask or shift would pick up.
             Case{&CpuidRegisters::edx, 22, false, false, false, false},
             Case{&CpuidRegisters::edx, 24, false, false, false, false},
             Case{&CpuidRegisters::edx, 27, false, false, false, false},
             Case{&CpuidRegisters::edx, 0, false, false, false, false},
             Case{&CpuidRegisters::ecx, 1, false, false, false, false},
             Case{&CpuidRegisters::ecx, 23, false, false, false, false},
             Case{&CpuidRegisters::ebx, 23, false, false, false, false},
             Case{&CpuidRegisters::eax, 0, false, false, false, false},
         }) {
        for (bool others : {false, true}) {
            // With others set every other bit of the four registers is set too: the query
            // must still follow only its own bit.
            std::vector<std::uint32_t> asked;
            CpuidFunction cpuid = [&](std::uint32_t leaf) {
                asked.push_back(leaf);
                CpuidRegisters r;
                if (others) r = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
                // Only the row's bit is cleared here, which turns every expected answer around.
                // For edx bit 23, MMX goes from true to false and the other three go from false to
                // true; this is what the comparisons with others below express.
                if (others) r.*c.reg &= ~(std::uint32_t{1} << c.bit);
                else r.*c.reg |= std::uint32_t{1} << c.bit;
                return r;
            };
            EXPECT_EQ(Is_Supported_MMX(cpuid), c.mmx != others) << c.bit << " " << others;
            EXPECT_EQ(Is_Supported_SSE(cpuid), c.sse != others) << c.bit << " " << others;
            EXPECT_EQ(Is_Supported_SSE2(cpuid), c.sse2 != others) << c.bit << " " << others;
            EXPECT_EQ(Is_Supported_SSE3(cpuid), c.sse3 != others) << c.bit << " " << others;
            // The list starts empty in each pass, so four entries of 1 mean that each query asked
            // for leaf 1 exactly once.
            EXPECT_EQ(asked, (std::vector<std::uint32_t>(4, 1)));
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
TEST(ProcessorQueries, AgreeWithTheCompilersOwnFeatureDetection) {
    __builtin_cpu_init();
    // The builtin returns some nonzero integer for a supported feature, not necessarily 1, so it
    // is reduced to a bool before the comparison.
    EXPECT_EQ(Is_Supported_MMX(), __builtin_cpu_supports("mmx") != 0);
    EXPECT_EQ(Is_Supported_SSE(), __builtin_cpu_supports("sse") != 0);
    EXPECT_EQ(Is_Supported_SSE2(), __builtin_cpu_supports("sse2") != 0);
    EXPECT_EQ(Is_Supported_SSE3(), __builtin_cpu_supports("sse3") != 0);
#if defined(__x86_64__)
    // Every x86-64 processor has all three.
    EXPECT_TRUE(Is_Supported_MMX());
    EXPECT_TRUE(Is_Supported_SSE());
    // SSE3 is not asserted, as it does not belong to the x86-64 baseline.
    EXPECT_TRUE(Is_Supported_SSE2());
#endif
}

// The brand leaves read again through the compiler's own CPUID access, which shares no code
// with the queries. The kernel's "model name" is no reference: a hypervisor may give it a text
// of its own that differs from what CPUID answers.
TEST(ProcessorQueries, NameOfThisProcessorIsItsBrandLeavesFolded) {
    const std::string name = Get_Processor_Name_Helper();
    EXPECT_EQ(Get_Processor_Name(), stringToString(name));
    EXPECT_EQ(name.find("  "), std::string::npos) << name;

    auto readBrand = [] {
        std::vector<std::uint8_t> bytes(64, 0);
        unsigned a = 0, b = 0, c = 0, d = 0;
        if (__get_cpuid(0x80000000u, &a, &b, &c, &d) == 0) return bytes;
        const unsigned highest = a;
        for (unsigned leaf = 0x80000002u; leaf <= 0x80000004u && leaf <= highest; ++leaf) {
            __get_cpuid(leaf, &a, &b, &c, &d);
            const unsigned words[4] = {a, b, c, d};
            std::memcpy(bytes.data() + 16 * (leaf - 0x80000002u), words, sizeof words);
        }
        return bytes;
    };
    const std::vector<std::uint8_t> first = readBrand();
    ASSERT_EQ(readBrand(), first) << "the brand leaves changed between two reads";
    if (first[0] == 0) GTEST_SKIP() << "this processor has no brand string in its extended leaves";
    EXPECT_EQ(name, FoldProcessorBrand(first));
    EXPECT_FALSE(name.empty());
}
#endif

}  // namespace
}  // namespace FilterSpace
