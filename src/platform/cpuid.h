// The processor identification instruction, for the kernel's dispatch and the processor
// queries. On a target without CPUID every leaf reads as zeros and no feature is there.
#pragma once

#include <cstdint>

namespace FilterSpace {

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// All zeros when the leaf is beyond what the processor supports (or there is no CPUID).
CpuidRegisters Cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0);

// AVX2 instructions, and an operating system that saves the 256-bit registers.
bool ProcessorHasAvx2();

}  // namespace FilterSpace
