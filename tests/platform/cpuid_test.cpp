// The rule that says which vector instruction sets are usable: the processor's feature
// bits and the register state the operating system saves.
#include <gtest/gtest.h>

#include <cstdint>

#include "platform/cpuid.h"

namespace FilterSpace {
namespace {

// Both bits are placed in leaf 1's ECX; the five on the next line go in leaf 7's EBX, so the two
// groups must not be mixed in one word.
constexpr std::uint32_t kOsxsave = 1u << 27, kAvx = 1u << 28;
constexpr std::uint32_t kAvx2 = 1u << 5, kF = 1u << 16, kDq = 1u << 17, kBw = 1u << 30, kVl = 1u << 31;
constexpr std::uint32_t kAll7 = kAvx2 | kF | kDq | kBw | kVl;
// Bits 1 and 2 stand for the SSE and AVX state; 0xE7 adds bit 0 and bits 5 to 7, the three AVX-512
// parts.
constexpr std::uint64_t kSseAvx = 0x06, kFullState = 0xE7;

TEST(VectorSupport, FeatureBitsAndSavedState) {
    struct Case {
        // Printed when an expectation fails, since the loop alone would not tell which row it was
        // on.
        const char* what;
        std::uint32_t leaf1ecx, leaf7ebx;
        std::uint64_t xcr0;
        bool avx2, avx512;
    };
    // Rows after the first mostly take away one condition, so a failure points at the check that
    // was lost. For example 0x03 | 0xE0 is 0xE3, full state without bit 2, and both answers turn
    // false; 0xC7, 0xA7 and 0x67 lack bit 5, 6 and 7 in turn, which costs AVX-512 but leaves AVX2.
    const Case cases[] = {
        {"everything", kOsxsave | kAvx, kAll7, kFullState, true, true},
        {"no XSAVE enabled by the system", kAvx, kAll7, kFullState, false, false},
        {"no AVX", kOsxsave, kAll7, kFullState, false, false},
        {"YMM state not saved", kOsxsave | kAvx, kAll7, 0x03 | 0xE0, false, false},
        {"SSE state not saved", kOsxsave | kAvx, kAll7, 0x05 | 0xE0, false, false},
        {"AVX2 alone", kOsxsave | kAvx, kAvx2, kFullState, true, false},
        {"no ZMM state", kOsxsave | kAvx, kAll7, kSseAvx | 1, true, false},
        {"no opmask state", kOsxsave | kAvx, kAll7, 0xC7, true, false},
        {"no upper halves of ZMM 0-15", kOsxsave | kAvx, kAll7, 0xA7, true, false},
        {"no ZMM 16-31", kOsxsave | kAvx, kAll7, 0x67, true, false},
        {"no AVX-512 F", kOsxsave | kAvx, kAll7 & ~kF, kFullState, true, false},
        {"no AVX-512 DQ", kOsxsave | kAvx, kAll7 & ~kDq, kFullState, true, false},
        {"no AVX-512 BW", kOsxsave | kAvx, kAll7 & ~kBw, kFullState, true, false},
        {"no AVX-512 VL", kOsxsave | kAvx, kAll7 & ~kVl, kFullState, true, false},
        {"AVX-512 without AVX2", kOsxsave | kAvx, kAll7 & ~kAvx2, kFullState, false, false},
        {"state bits above those read", kOsxsave | kAvx, kAll7, kFullState | 0x200, true, true},
    };
    for (const Case& c : cases) {
        CpuidRegisters leaf1, leaf7;
        leaf1.ecx = c.leaf1ecx;
        leaf7.ebx = c.leaf7ebx;
        const VectorSupport got = VectorSupportFrom(leaf1, leaf7, c.xcr0);
        EXPECT_EQ(got.avx2, c.avx2) << c.what;
        EXPECT_EQ(got.avx512, c.avx512) << c.what;
    }
}

#if defined(__x86_64__)
// This machine's answer against the compiler's own reading of the processor.
TEST(VectorSupport, ThisMachineAgreesWithTheCompilersReading) {
    __builtin_cpu_init();
    const VectorSupport here = ProcessorVectorSupport();
    const bool avx2 = __builtin_cpu_supports("avx2") != 0;
    EXPECT_EQ(here.avx2, avx2);
    // AVX2 is part of the expected value because the rule reports no AVX-512 without it, as the
    // table's "AVX-512 without AVX2" row requires.
    EXPECT_EQ(here.avx512, avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                               __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl"));
    // The single-answer functions must give the same result as the combined structure.
    EXPECT_EQ(ProcessorHasAvx2(), here.avx2);
    EXPECT_EQ(ProcessorHasAvx512(), here.avx512);
}
#endif

}  // namespace
}  // namespace FilterSpace
