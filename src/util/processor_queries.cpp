/*
 * Reads feature bits and the brand string through a CpuidFunction, so the same code serves a
 * made-up processor and, by way of CpuidLeaf, the real one. A name passes through three steps: the
 * registers are laid out as bytes, the bytes are cut at the first zero and folded, and the text is
 * widened. No result is cached, so each query runs CPUID again.
 */
#include "util/processor_queries.h"

#include "platform/cpuid.h"
#include "util/text_conversion.h"

namespace FilterSpace {
namespace {

CpuidRegisters CpuidLeaf(std::uint32_t leaf) { return Cpuid(leaf); }

bool FeatureBit(const CpuidFunction& cpuid, std::uint32_t CpuidRegisters::*reg, int bit) {
    return ((cpuid(1).*reg >> bit) & 1) != 0;
}

void StoreLittleEndian(std::uint8_t* at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

constexpr std::uint32_t kHighestExtendedLeaf = 0x80000000;
constexpr std::uint32_t kFirstBrandLeaf = 0x80000002;
constexpr std::uint32_t kLastBrandLeaf = 0x80000004;

}  // namespace

bool Is_Supported_MMX(const CpuidFunction& cpuid) { return FeatureBit(cpuid, &CpuidRegisters::edx, 23); }
bool Is_Supported_SSE(const CpuidFunction& cpuid) { return FeatureBit(cpuid, &CpuidRegisters::edx, 25); }
bool Is_Supported_SSE2(const CpuidFunction& cpuid) { return FeatureBit(cpuid, &CpuidRegisters::edx, 26); }
bool Is_Supported_SSE3(const CpuidFunction& cpuid) { return FeatureBit(cpuid, &CpuidRegisters::ecx, 0); }

bool Is_Supported_MMX() { return Is_Supported_MMX(&CpuidLeaf); }
bool Is_Supported_SSE() { return Is_Supported_SSE(&CpuidLeaf); }
bool Is_Supported_SSE2() { return Is_Supported_SSE2(&CpuidLeaf); }
bool Is_Supported_SSE3() { return Is_Supported_SSE3(&CpuidLeaf); }

// Three leaves of 16 bytes fill at most 48 of the 64 bytes, so the buffer always ends in zeros and
// FoldProcessorBrand finds a terminator.
std::array<std::uint8_t, 64> ReadProcessorBrand(const CpuidFunction& cpuid) {
    std::array<std::uint8_t, 64> brand{};
    const std::uint32_t highest = cpuid(kHighestExtendedLeaf).eax;
    if (highest < kFirstBrandLeaf) return brand;
    // Both limits matter: with a highest leaf of 0x80000003, two leaves are read and bytes 32 to
    // 63 stay 0.
    for (std::uint32_t leaf = kFirstBrandLeaf; leaf <= kLastBrandLeaf && leaf <= highest; ++leaf) {
        const CpuidRegisters r = cpuid(leaf);
        std::uint8_t* at = brand.data() + 16 * (leaf - kFirstBrandLeaf);
        StoreLittleEndian(at, r.eax);
        StoreLittleEndian(at + 4, r.ebx);
        StoreLittleEndian(at + 8, r.ecx);
        StoreLittleEndian(at + 12, r.edx);
    }
    return brand;
}

std::string FoldProcessorBrand(std::span<const std::uint8_t> brand) {
    std::string text;
    for (std::uint8_t byte : brand) {
        if (byte == 0) break;
        // Compares with the last byte kept, not the last one read, so "A", three spaces, "B"
        // becomes "A B".
        if (byte == ' ' && !text.empty() && text.back() == ' ') continue;
        text += static_cast<char>(byte);
    }
    return text;
}

std::string Get_Processor_Name_Helper() {
    const auto brand = ReadProcessorBrand(&CpuidLeaf);
    return FoldProcessorBrand(brand);
}

std::u16string Get_Processor_Name() { return stringToString(Get_Processor_Name_Helper()); }

}  // namespace FilterSpace
