#include "codec/common/channel_order.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace hsvadjust {
namespace {

void SwapScalar(const std::uint8_t* from, std::uint8_t* to, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t r = from[3 * i], g = from[3 * i + 1], b = from[3 * i + 2];
        to[3 * i] = b;
        to[3 * i + 1] = g;
        to[3 * i + 2] = r;
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Five pixels a step, in 16 bytes read and written whole: the 16th byte goes back as it
// was read, and is the first of the next step's pixels. Twice a strip's bytes pass
// through here, on every worker: one byte a step was 8% of a JPEG run's CPU time.
__attribute__((target("ssse3"))) void SwapSsse3(const std::uint8_t* from, std::uint8_t* to, std::size_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 5, 4, 3, 8, 7, 6, 11, 10, 9, 14, 13, 12, 15);
    std::size_t i = 0;
    // 16 bytes from pixel i: six pixels must remain for the 16th byte to lie inside.
    for (; i + 6 <= count; i += 5) {
        const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 3 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * i), _mm_shuffle_epi8(in, order));
    }
    SwapScalar(from + 3 * i, to + 3 * i, count - i);
}
#endif

}  // namespace

void SwapRedBlue(const std::uint8_t* from, std::uint8_t* to, std::size_t count) {
#if defined(__x86_64__) || defined(__i386__)
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    if (ssse3) {
        SwapSsse3(from, to, count);
        return;
    }
#endif
    SwapScalar(from, to, count);
}

}  // namespace hsvadjust
