// AVX2 row function. Every step below is the scalar one of AdjustPixel, lane by lane:
// the same IEEE double operations in the same order, each rounded on its own. There is no
// fused multiply-add here: the functions are compiled for AVX2 alone (FMA is a separate
// target feature that is never enabled), and the project forbids contraction anyway.
//
// A row is taken in chunks of 64 pixels (one word of mask bits), and each chunk goes
// through three stages, each a loop over its groups of four pixels: the channels and what
// follows from them without a division, then the two divisions and the hue on the circle,
// then the sector and the bytes. Short loops of independent groups let the processor
// overlap the long divisions of one group with the work of others, which one long
// dependent chain per group does not (this ran at half the speed). The chunk at the end
// of a row is copied to the stack and padded with black, so that no whole-vector load or
// store reaches past the row, in place and with a separate output alike.
#include "kernel/row_avx2.h"

#if defined(HSV_HAVE_AVX2_ROW)

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#define HSV_AVX2 __attribute__((target("avx2")))
#define HSV_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

namespace FilterSpace {

namespace {

// byte / 255.0 without a division: byte * 65793 (the byte repeated in three bytes of an
// integer, which a byte shuffle makes) is byte * (2^24 - 1) / 255, and one rounded
// multiplication by 1/(2^24 - 1) lands on the quotient. That reciprocal's binary digits
// repeat a single 1 every 24 places, so its rounding error is far below the distance of
// any byte / 255 from a rounding boundary. The compiler checks every byte (constant
// evaluation rounds as the processor does).
constexpr double kByteRepeat = 65793.0;
constexpr double kInverseRepeat = 1.0 / 16777215.0;
constexpr bool RepeatedBytesGiveTheQuotients() {
    for (int i = 0; i < 256; ++i)
        if (i * kByteRepeat * kInverseRepeat != i / 255.0) return false;
    return true;
}
static_assert(RepeatedBytesGiveTheQuotients(), "byte * 65793 / (2^24 - 1) must round to byte / 255.0");

constexpr int kChunk = 64;  // one 64-bit word of mask bits

// Below every nonzero difference of two byte fractions (at least 1/255 less a rounding)
// and above 0: it stands in for a denominator that is 0 only on grey lanes, whose
// quotients are never used, so that no lane divides 0 by 0.
constexpr double kTinyDenominator = 1.0 / 1024.0;

struct Constants {
    __m256d zero, one, c60, c120, c240, c360, below360, negativeZero, tiny, c255, inverseRepeat;
    __m256d hue, saturation, value;
};

HSV_AVX2_INLINE Constants MakeConstants(const Shifts& s) {
    Constants k;
    k.zero = _mm256_setzero_pd();
    k.one = _mm256_set1_pd(1.0);
    k.c60 = _mm256_set1_pd(60.0);
    k.c120 = _mm256_set1_pd(120.0);
    k.c240 = _mm256_set1_pd(240.0);
    k.c360 = _mm256_set1_pd(360.0);
    k.below360 = _mm256_set1_pd(0x1.67fffffffffffp+8);  // the double just below 360
    k.negativeZero = _mm256_set1_pd(-0.0);
    k.tiny = _mm256_set1_pd(kTinyDenominator);
    k.c255 = _mm256_set1_pd(255.0);
    k.inverseRepeat = _mm256_set1_pd(kInverseRepeat);
    k.hue = _mm256_set1_pd(s.hue);
    k.saturation = _mm256_set1_pd(s.saturation);
    k.value = _mm256_set1_pd(s.value);
    return k;
}

HSV_AVX2_INLINE __m256d Select(__m256d ifClear, __m256d ifSet, __m256d mask) {
    return _mm256_blendv_pd(ifClear, ifSet, mask);
}

// Comparisons of doubles by their bits, as 64-bit integers, where that is exact: equal
// values that are neither NaN nor zeros of two signs have equal bits, and two values that
// are not NaN and of which the first is not negative compare as their bits do. They take
// the integer units instead of the floating-point adders, which the rest keeps busy.
HSV_AVX2_INLINE __m256i Bits(__m256d v) { return _mm256_castpd_si256(v); }
HSV_AVX2_INLINE __m256d BitsEqual(__m256d a, __m256d b) {
    return _mm256_castsi256_pd(_mm256_cmpeq_epi64(Bits(a), Bits(b)));
}
// a > b for b not negative, any a but NaN: a negative a has the sign bit, a negative integer.
HSV_AVX2_INLINE __m256d BitsGreater(__m256d a, __m256d b) {
    return _mm256_castsi256_pd(_mm256_cmpgt_epi64(Bits(a), Bits(b)));
}

// v < 0 ? 0 : v > 1 ? 1 : v. max_pd(a, b) is a > b ? a : b and min_pd(a, b) is a < b ? a : b,
// so with the constant first each is the scalar comparison, NaN and zeros included.
HSV_AVX2_INLINE __m256d Clamp01(__m256d v, const Constants& k) {
    return _mm256_min_pd(k.one, _mm256_max_pd(k.zero, v));
}

// byte / 255.0 of the bytes at 0, 3, 6 and 9 of `bytes`, repeated as described above.
HSV_AVX2_INLINE __m256d Fraction(__m128i bytes, __m128i pick, const Constants& k) {
    return _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, pick)), k.inverseRepeat);
}

// Lanes whose hue the two corrections left off the circle: the scalar code's fmod branch,
// lane by lane. Reached for a shifted hue of exactly 360 and for Hue settings out of range.
HSV_AVX2 __m256d WrapOffCircle(__m256d h2, int lanes) {
    alignas(32) double h[4];
    _mm256_store_pd(h, h2);
    for (int i = 0; i < 4; ++i) {
        if (((lanes >> i) & 1) == 0) continue;
        double v = std::fmod(h[i], 360.0);
        if (v < 0.0) v += 360.0;
        if (v >= 360.0) v = 0.0;
        h[i] = v;
    }
    return _mm256_load_pd(h);
}

// Stage arrays of one chunk: what each stage leaves for the next.
struct Stage {
    alignas(32) double min[kChunk];
    alignas(32) double max[kChunk];        // kTinyDenominator for black
    alignas(32) double numerator[kChunk];  // times 60
    alignas(32) double range[kChunk];      // kTinyDenominator on grey pixels
    alignas(32) double offset[kChunk];
    alignas(32) double v2[kChunk];
    alignas(32) double h2[kChunk];  // on the circle
    alignas(32) double s2[kChunk];  // 0 on grey pixels
};

// First stage, four pixels (12 bytes at `in`, 16 readable): the channels as byte
// fractions, largest and smallest, the value after its shift, and the hue's numerator,
// range and offset.
HSV_AVX2_INLINE void Channels(const std::uint8_t* in, Stage& stage, int at, const Constants& k) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    const __m256d b = Fraction(bytes, _mm_setr_epi8(0, 0, 0, -1, 3, 3, 3, -1, 6, 6, 6, -1, 9, 9, 9, -1), k);
    const __m256d g = Fraction(bytes, _mm_setr_epi8(1, 1, 1, -1, 4, 4, 4, -1, 7, 7, 7, -1, 10, 10, 10, -1), k);
    const __m256d r = Fraction(bytes, _mm_setr_epi8(2, 2, 2, -1, 5, 5, 5, -1, 8, 8, 8, -1, 11, 11, 11, -1), k);

    // The largest and smallest of three values, whichever way a tie goes.
    const __m256d max = _mm256_max_pd(_mm256_max_pd(r, g), b);
    const __m256d min = _mm256_min_pd(_mm256_min_pd(r, g), b);

    // The first channel equal to max, in the order red, green, blue, decides. The channels
    // are +0 or above, never NaN.
    const __m256d isRed = BitsEqual(max, r);
    const __m256d isGreen = _mm256_andnot_pd(isRed, BitsEqual(max, g));
    const __m256d greenBelowBlue = BitsGreater(b, g);
    const __m256d numerator =
        Select(Select(_mm256_sub_pd(r, g), _mm256_sub_pd(b, r), isGreen), _mm256_sub_pd(g, b), isRed);
    // Red with g >= b adds nothing; x + (-0.0) is x for every x.
    const __m256d offset =
        Select(Select(k.c240, k.c120, isGreen), Select(k.negativeZero, k.c360, greenBelowBlue), isRed);

    _mm256_store_pd(stage.min + at, min);
    // max is 0 only for black, a grey pixel, whose saturation is never used.
    _mm256_store_pd(stage.max + at, _mm256_max_pd(max, k.tiny));
    _mm256_store_pd(stage.numerator + at, _mm256_mul_pd(numerator, k.c60));
    _mm256_store_pd(stage.range + at, _mm256_max_pd(_mm256_sub_pd(max, min), k.tiny));
    _mm256_store_pd(stage.offset + at, offset);
    _mm256_store_pd(stage.v2 + at, Clamp01(_mm256_add_pd(max, k.value), k));
}

// Second stage, four pixels: the two divisions, the saturation after its shift, the hue
// and its shift onto the circle.
//
// Grey pixels keep (v2, v2, v2) in the scalar code, and so do pixels whose s2 is 0. Both
// come out of the last stage that way when s2 is 0: p, q and t are then each v2 exactly,
// whatever the sector. So grey pixels store s2 = 0, and need no mask after this stage;
// their hue (0 plus the shift) is brought onto the circle like any other, so that every
// sector is 0 to 5.
HSV_AVX2_INLINE void HueSaturation(Stage& stage, int at, const Constants& k) {
    const __m256d range = _mm256_load_pd(stage.range + at);
    const __m256d grey = BitsEqual(range, k.tiny);
    const __m256d s =
        _mm256_sub_pd(k.one, _mm256_div_pd(_mm256_load_pd(stage.min + at), _mm256_load_pd(stage.max + at)));
    const __m256d s2 = Clamp01(_mm256_add_pd(s, k.saturation), k);
    const __m256d h =
        _mm256_add_pd(_mm256_div_pd(_mm256_load_pd(stage.numerator + at), range), _mm256_load_pd(stage.offset + at));

    // h is never -0.0 (a difference of equal channels is +0, and +0 + -0.0 is +0), nor is
    // the hue shift (an integer), nor any sum or difference below of values that are not
    // both -0.0. So h2 < 0 is exactly h2's sign bit, which blendv reads by itself, and
    // h2 < 0 or h2 >= 360 is the sign bit or h2 above the double just below 360.
    __m256d h2 = _mm256_add_pd(h, k.hue);
    h2 = Select(h2, _mm256_add_pd(h2, k.c360), h2);
    h2 = Select(h2, _mm256_sub_pd(h2, k.c360), BitsGreater(h2, k.c360));
    const __m256d offCircle = _mm256_or_pd(h2, BitsGreater(h2, k.below360));
    if (const int lanes = _mm256_movemask_pd(offCircle); lanes != 0) h2 = WrapOffCircle(h2, lanes);

    _mm256_store_pd(stage.h2 + at, h2);
    _mm256_store_pd(stage.s2 + at, _mm256_andnot_pd(grey, s2));
}

// channel * 255.0 truncated toward zero, one 32-bit integer per lane.
HSV_AVX2_INLINE __m128i Truncated(__m256d channel, const Constants& k) {
    return _mm256_cvttpd_epi32(_mm256_mul_pd(channel, k.c255));
}

// Third stage, four pixels: sector, p, q and t, and their 12 bytes (in bytes 0 to 11). Every candidate (v2, p, q,
// t) is scaled to a byte, and a byte shuffle then takes each channel's from the sector.
// The saturating packs from 32-bit integers to bytes are the clamp to 0 ... 255.
HSV_AVX2_INLINE __m128i Rebuild(const Stage& stage, int at, const Constants& k) {
    const __m256d h2 = _mm256_load_pd(stage.h2 + at);
    const __m256d s2 = _mm256_load_pd(stage.s2 + at);
    const __m256d v2 = _mm256_load_pd(stage.v2 + at);

    // h2 is on the circle, below 360, so x is below 6 (the largest double below 360 gives
    // 6 - 2^-50): the sector is 0 to 5 and the scalar switch's default is never taken.
    // f = x - i takes the sector as the double floor gives it: the same value as i, but for
    // x = -0.0 (from fmod of a negative whole turn), where f comes out +0 instead of -0;
    // f only enters q and t through 1 - f * s2 and 1 - f, where the two zeros give 1 alike.
    const __m256d x = _mm256_div_pd(h2, k.c60);
    const __m256d sector = _mm256_round_pd(x, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m128i i = _mm256_cvttpd_epi32(sector);
    const __m256d f = _mm256_sub_pd(x, sector);
    const __m256d p = _mm256_mul_pd(_mm256_sub_pd(k.one, s2), v2);
    const __m256d q = _mm256_mul_pd(_mm256_sub_pd(k.one, _mm256_mul_pd(f, s2)), v2);
    const __m256d t = _mm256_mul_pd(_mm256_sub_pd(k.one, _mm256_mul_pd(_mm256_sub_pd(k.one, f), s2)), v2);

    // Candidate bytes: v2 of pixels 0-3 in bytes 0-3, p in 4-7, q in 8-11, t in 12-15.
    const __m128i candidates = _mm_packus_epi16(_mm_packs_epi32(Truncated(v2, k), Truncated(p, k)),
                                                _mm_packs_epi32(Truncated(q, k), Truncated(t, k)));

    // Per sector, red takes v2 q p p t v2 (codes 0 2 1 1 3 0 for v2 p q t), green the same
    // from sector 4 on, blue from sector 2 on. So output byte 3n + c (pixel n; blue, green,
    // red) takes the code at sector + 2, + 4 or + 0 of that list run on past 5, and then
    // candidate byte 4 * code + n.
    const __m128i spread = _mm_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1);
    const __m128i channel = _mm_setr_epi8(2, 4, 0, 2, 4, 0, 2, 4, 0, 2, 4, 0, 0, 0, 0, 0);
    const __m128i codes = _mm_setr_epi8(0, 8, 4, 4, 12, 0, 0, 8, 4, 4, -1, -1, -1, -1, -1, -1);
    const __m128i pixel = _mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, -1, -1, -1, -1);
    const __m128i index = _mm_add_epi8(_mm_shuffle_epi8(i, spread), channel);
    const __m128i pick = _mm_add_epi8(_mm_shuffle_epi8(codes, index), pixel);
    return _mm_shuffle_epi8(candidates, pick);
}

// The mask bits of image columns column ... column + count - 1 (count 1 to 64), bit 0 the
// first, reading only the mask bytes that hold them.
inline std::uint64_t MaskBits(const std::uint8_t* maskRow, std::int64_t column, int count) {
    const std::int64_t first = column >> 3;
    const std::int64_t last = (column + count - 1) >> 3;
    const int shift = static_cast<int>(column & 7);
    std::uint64_t bits = 0;
    for (std::int64_t b = first; b <= last; ++b) {
        const int at = static_cast<int>(8 * (b - first)) - shift;
        const std::uint64_t byte = maskRow[b];
        bits |= at >= 0 ? byte << at : byte >> -at;
    }
    return count == 64 ? bits : bits & ((std::uint64_t{1} << count) - 1);
}

// The 192 bytes of a whole chunk; memcpy of a small size would be a string move, slow to
// start.
HSV_AVX2_INLINE void CopyChunk(const std::uint8_t* from, std::uint8_t* to) {
    for (int i = 0; i < kChunk * 3; i += 32)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to + i),
                            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + i)));
}

// Exactly the 12 bytes of a group.
HSV_AVX2_INLINE void StoreTwelve(std::uint8_t* to, __m128i bytes) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(to), bytes);
    const int last = _mm_extract_epi32(bytes, 2);
    std::memcpy(to + 8, &last, 4);
}

}  // namespace

HSV_AVX2 void AdjustRowAvx2(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow,
                            int firstColumn, int width, const Shifts& shifts) {
    // The neutral settings copy; the reference does exactly that.
    if (shifts.neutral) {
        AdjustRow(in, out, maskRow, firstColumn, width, shifts);
        return;
    }
    const Constants k = MakeConstants(shifts);
    // A group is read as 16 bytes and written as 16 bytes, 4 more than its pixels. Inside
    // the row that is harmless: the read reaches the next pixel, and the write's 4 extra
    // bytes are the next group's, written right after (the last group of a chunk writes
    // exactly its 12, since in place the next chunk has not been read yet). At the row's
    // end the chunk is copied to `source`, padded with black, and computed into `result`.
    // Reading and writing the row itself otherwise spares the copies, whose stores the
    // processor cannot hand on to loads that straddle them.
    alignas(32) std::uint8_t source[kChunk * 3 + 4];
    alignas(32) std::uint8_t result[kChunk * 3 + 4];
    Stage stage;

    for (int start = 0; start < width; start += kChunk) {
        const int n = std::min(kChunk, width - start);
        const int groups = (n + 3) / 4;
        const std::size_t bytes = static_cast<std::size_t>(n) * 3;
        const std::uint64_t all = n == kChunk ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        const std::uint64_t bits =
            maskRow == nullptr ? all : MaskBits(maskRow, static_cast<std::int64_t>(firstColumn) + start, n);
        if (bits == 0) continue;

        const std::uint8_t* from = in + static_cast<std::ptrdiff_t>(start) * 3;
        // Two more pixels in the row cover the last group's 4 extra bytes.
        if (start + kChunk + 2 > width) {
            std::memcpy(source, from, bytes);
            std::memset(source + bytes, 0, sizeof source - bytes);
            from = source;
        }
        // Groups of four without a selected pixel are skipped by every stage.
        for (int g = 0; g < groups; ++g)
            if ((bits >> (4 * g)) & 0xF) Channels(from + 12 * g, stage, 4 * g, k);
        for (int g = 0; g < groups; ++g)
            if ((bits >> (4 * g)) & 0xF) HueSaturation(stage, 4 * g, k);

        std::uint8_t* to = out + static_cast<std::ptrdiff_t>(start) * 3;
        if (bits == ~std::uint64_t{0}) {
            for (int g = 0; g < kChunk / 4 - 1; ++g)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 12 * g), Rebuild(stage, 4 * g, k));
            StoreTwelve(to + 12 * (kChunk / 4 - 1), Rebuild(stage, kChunk - 4, k));
            continue;
        }
        for (int g = 0; g < groups; ++g)
            if ((bits >> (4 * g)) & 0xF)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(result + 12 * g), Rebuild(stage, 4 * g, k));
        if (bits == all) {
            std::memcpy(to, result, bytes);
            continue;
        }
        // The selected pixels one by one, by their bits: no branch on each pixel's bit,
        // which a scattered mask would mispredict half the time.
        for (std::uint64_t left = bits; left != 0; left &= left - 1) {
            const int i = std::countr_zero(left);
            to[3 * i] = result[3 * i];
            to[3 * i + 1] = result[3 * i + 1];
            to[3 * i + 2] = result[3 * i + 2];
        }
    }
}

}  // namespace FilterSpace

#endif  // HSV_HAVE_AVX2_ROW
