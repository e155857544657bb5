/*
 * Reads CPUID leaves and the XCR0 mask and turns them into feature flags. VectorSupportFrom
 * decides from register values alone, so it needs no particular processor; ProcessorVectorSupport
 * feeds it the real ones. Without CPUID the queries return empty defaults.
 */
#include "platform/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define HSV_HAVE_CPUID 1
#endif

namespace FilterSpace {

namespace {

constexpr bool Bit(std::uint32_t reg, int bit) { return ((reg >> bit) & 1) != 0; }

// XCR0: bit 1 SSE, 2 AVX (upper YMM halves), 5 opmask registers, 6 upper ZMM halves of
// registers 0-15, 7 ZMM registers 16-31.
constexpr std::uint64_t kYmmState = 0x06;
constexpr std::uint64_t kZmmState = 0xE0;

}  // namespace

CpuidRegisters Cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters r;
#ifdef HSV_HAVE_CPUID
    unsigned int a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d) != 0) r = {a, b, c, d};
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

VectorSupport VectorSupportFrom(const CpuidRegisters& leaf1, const CpuidRegisters& leaf7, std::uint64_t xcr0) {
    VectorSupport v;
    // XGETBV exists only with OSXSAVE; without it the mask is not there to read.
    if (!Bit(leaf1.ecx, 27) || !Bit(leaf1.ecx, 28)) return v;
    if ((xcr0 & kYmmState) != kYmmState) return v;
    v.avx2 = Bit(leaf7.ebx, 5);
    const bool f = Bit(leaf7.ebx, 16), dq = Bit(leaf7.ebx, 17), bw = Bit(leaf7.ebx, 30), vl = Bit(leaf7.ebx, 31);
    // With xcr0 0x07 the YMM test passes but 0x07 & 0xE0 is 0, so avx2 can be true while avx512
    // stays false; 0xE7 passes both.
    v.avx512 = v.avx2 && f && dq && bw && vl && (xcr0 & kZmmState) == kZmmState;
    return v;
}

VectorSupport ProcessorVectorSupport() {
#ifdef HSV_HAVE_CPUID
    const CpuidRegisters one = Cpuid(1);
    // Checked here as well as in VectorSupportFrom, because xgetbv itself faults as an invalid
    // opcode when OSXSAVE is clear.
    if (!Bit(one.ecx, 27)) return {};
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return VectorSupportFrom(one, Cpuid(7, 0), (std::uint64_t{hi} << 32) | lo);
#else
    return {};
#endif
}

std::string HypervisorVendor() {
#ifdef HSV_HAVE_CPUID
    if (!Bit(Cpuid(1).ecx, 31)) return "";
    unsigned int a = 0, b = 0, c = 0, d = 0;
    __cpuid(0x40000000, a, b, c, d);
    const unsigned int name[3] = {b, c, d};
    std::string text(reinterpret_cast<const char*>(name), sizeof name);
    // Drops the zero padding of shorter names. If all twelve bytes are zero, npos + 1 wraps to 0
    // and the text becomes empty.
    text.erase(text.find_last_not_of('\0') + 1);
    return text;
#else
    return "";
#endif
}

bool ProcessorHasAvx2() { return ProcessorVectorSupport().avx2; }

bool ProcessorHasAvx512() { return ProcessorVectorSupport().avx512; }

}  // namespace FilterSpace
