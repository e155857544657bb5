// The arithmetic the layout checks of every format share: sizes from headers that must
// not wrap, and the numbers that bound what a compressed stream can hold.
#pragma once

#include <cstdint>
#include <string>

namespace hsvadjust {

// a * b + c, or the largest value when that does not fit: the sizes come from headers,
// and a product that wraps would pass for a small one.
inline std::uint64_t SaturatingMulAdd(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
    std::uint64_t product, sum;
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) return UINT64_MAX;
    return sum;
}

inline std::string ByteCount(std::uint64_t n) { return n == UINT64_MAX ? "more than 2^64" : std::to_string(n); }

// The most bytes deflate can make of one byte of its stream: a match of 258 bytes takes
// at least two bits (a length code and a distance code of one bit each, no extra bits).
inline constexpr std::uint64_t kMostDeflateExpansion = 258 * 8 / 2;

}  // namespace hsvadjust
