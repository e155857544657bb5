// The processor identification instruction, for the kernel's dispatch and the processor
// queries. On a target without CPUID every leaf reads as zeros and no feature is there.
#pragma once

#include <cstdint>
#include <string>

namespace FilterSpace {

struct CpuidRegisters {
    std::uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// All zeros when the leaf is beyond what the processor supports (or there is no CPUID).
CpuidRegisters Cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0);

// What a vector row needs, read from leaf 1, leaf 7 subleaf 0 and the register-state mask
// the operating system sets (XCR0): an instruction set is usable only where the system
// also saves the registers it uses.
struct VectorSupport {
    bool avx2 = false;    // AVX2, with the XMM and YMM state saved
    bool avx512 = false;  // AVX-512 F, BW, DQ and VL, with the opmask and ZMM state saved too
};
VectorSupport VectorSupportFrom(const CpuidRegisters& leaf1, const CpuidRegisters& leaf7, std::uint64_t xcr0);

// The same of this processor and its operating system.
VectorSupport ProcessorVectorSupport();

// AVX2 instructions, and an operating system that saves the 256-bit registers.
bool ProcessorHasAvx2();

// AVX-512 F, BW, DQ and VL, and an operating system that saves the opmask and 512-bit
// registers.
bool ProcessorHasAvx512();

// The hypervisor's name from leaf 0x40000000 (for example "KVMKVMKVM"), where leaf 1 says
// a hypervisor runs this processor; "" on bare metal. That leaf lies outside the range
// Cpuid checks against, so it is read here on the strength of the hypervisor bit.
std::string HypervisorVendor();

}  // namespace FilterSpace
