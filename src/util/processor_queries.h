// What the processor this runs on offers, read with the CPUID instruction, for filters
// built on ImageFilterBase (the HSV filter itself calls none of them). On a target without
// CPUID the queries answer false and the name is empty.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "platform/cpuid.h"

namespace FilterSpace {

bool Is_Supported_MMX();   // leaf 1, EDX bit 23
bool Is_Supported_SSE();   // leaf 1, EDX bit 25
bool Is_Supported_SSE2();  // leaf 1, EDX bit 26
bool Is_Supported_SSE3();  // leaf 1, ECX bit 0

// The brand string with every run of spaces folded to one, one code unit per byte.
std::u16string Get_Processor_Name();

// The same as 8-bit text.
std::string Get_Processor_Name_Helper();

// The same queries asked of a given CPUID, so that they can be given any processor; the
// forms above pass the instruction itself. A leaf beyond the processor's reads as zeros.
using CpuidFunction = std::function<CpuidRegisters(std::uint32_t leaf)>;

bool Is_Supported_MMX(const CpuidFunction& cpuid);
bool Is_Supported_SSE(const CpuidFunction& cpuid);
bool Is_Supported_SSE2(const CpuidFunction& cpuid);
bool Is_Supported_SSE3(const CpuidFunction& cpuid);

// The pieces of Get_Processor_Name_Helper.
// The 64-byte brand buffer: leaves 0x80000002 to 0x80000004, as far as the highest extended
// leaf (leaf 0x80000000's EAX) reaches, stored EAX EBX ECX EDX little-endian at 16-byte
// steps from byte 0. What no leaf fills stays 0.
std::array<std::uint8_t, 64> ReadProcessorBrand(const CpuidFunction& cpuid);

// The bytes of brand up to its first zero byte (or its end), each run of spaces folded to
// one space, at the start and end too.
std::string FoldProcessorBrand(std::span<const std::uint8_t> brand);

}  // namespace FilterSpace
