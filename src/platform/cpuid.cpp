/*
 * Wraps the CPUID instruction and combines its feature bits with the register state the system
 * saves to decide on AVX2.
 */
#include "platform/cpuid.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define HSV_HAVE_CPUID 1
#endif

namespace FilterSpace {

CpuidRegisters Cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
    CpuidRegisters r;
#ifdef HSV_HAVE_CPUID
    unsigned int a = 0, b = 0, c = 0, d = 0;
    // Returns 0 for an unsupported leaf, which leaves r at its zero defaults.
    if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d) != 0) r = {a, b, c, d};
#else
    (void)leaf;
    (void)subleaf;
#endif
    return r;
}

bool ProcessorHasAvx2() {
#ifdef HSV_HAVE_CPUID
    const CpuidRegisters one = Cpuid(1);
    const bool osxsave = (one.ecx >> 27) & 1;
    const bool avx = (one.ecx >> 28) & 1;
    // This test must come first: xgetbv raises an invalid-opcode fault unless the system has
    // enabled OSXSAVE.
    if (!osxsave || !avx) return false;
    // XCR0 bits 1 and 2: the system saves the SSE and AVX register state.
    std::uint32_t lo = 0, hi = 0;
    __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;
    // Leaf 7 reports AVX2 in bit 5 of ebx.
    return (Cpuid(7, 0).ebx >> 5) & 1;
#else
    return false;
#endif
}

}  // namespace FilterSpace
