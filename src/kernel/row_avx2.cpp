// AVX2 row function: row_vector's stages on four doubles per register.
#include "kernel/row_avx2.h"

#if defined(HSV_HAVE_AVX2_ROW)

#define HSV_ROW_TARGET "avx2"
#include "kernel/row_vector.h"

namespace FilterSpace {

namespace {

struct Avx2 {
    static constexpr int kLanes = 4;
    using D = __m256d;
    // A mask lane is set where all its bits are; what SignOf gives has only the sign bit
    // meaningful, which is all that Select, Or and LaneBits read.
    using M = __m256d;
    using B = __m128i;

    static HSV_ROW_INLINE D Set(double v) { return _mm256_set1_pd(v); }
    static HSV_ROW_INLINE D Load(const double* p) { return _mm256_load_pd(p); }
    static HSV_ROW_INLINE void Store(double* p, D v) { _mm256_store_pd(p, v); }
    static HSV_ROW_INLINE D Min(D a, D b) { return _mm256_min_pd(a, b); }
    static HSV_ROW_INLINE D Max(D a, D b) { return _mm256_max_pd(a, b); }
    static HSV_ROW_INLINE D Floor(D v) { return _mm256_round_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    static HSV_ROW_INLINE B Truncate(D v) { return _mm256_cvttpd_epi32(v); }
    static HSV_ROW_INLINE D ToDouble(B v) { return _mm256_cvtepi32_pd(v); }

    // Comparisons of doubles by their bits, as 64-bit integers, where that is exact: equal
    // values that are neither NaN nor zeros of two signs have equal bits, and two values
    // that are not NaN and of which the second is not negative compare as their bits do (a
    // negative first has the sign bit, a negative integer). They take the integer units
    // instead of the floating-point adders, which the rest keeps busy.
    static HSV_ROW_INLINE M BitsEqual(D a, D b) {
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b)));
    }
    static HSV_ROW_INLINE M BitsGreater(D a, D b) {
        return _mm256_castsi256_pd(_mm256_cmpgt_epi64(_mm256_castpd_si256(a), _mm256_castpd_si256(b)));
    }
    // blendv reads the sign bit by itself.
    static HSV_ROW_INLINE M SignOf(D v) { return v; }
    static HSV_ROW_INLINE M AndNot(M a, M b) { return _mm256_andnot_pd(a, b); }
    static HSV_ROW_INLINE M Or(M a, M b) { return _mm256_or_pd(a, b); }
    static HSV_ROW_INLINE unsigned LaneBits(M m) { return static_cast<unsigned>(_mm256_movemask_pd(m)); }
    static HSV_ROW_INLINE D Select(D ifClear, D ifSet, M m) { return _mm256_blendv_pd(ifClear, ifSet, m); }
    static HSV_ROW_INLINE D ZeroWhere(M m, D v) { return _mm256_andnot_pd(m, v); }

    static HSV_ROW_INLINE B PerLane(__m128i pattern) { return pattern; }
    static HSV_ROW_INLINE B Shuffle(B bytes, B pick) { return _mm_shuffle_epi8(bytes, pick); }
    static HSV_ROW_INLINE B AddBytes(B a, B b) { return _mm_add_epi8(a, b); }
    static HSV_ROW_INLINE B Pack(B a, B b, B c, B d) {
        return _mm_packus_epi16(_mm_packs_epi32(a, b), _mm_packs_epi32(c, d));
    }
    static HSV_ROW_INLINE B LoadGroup(const std::uint8_t* in) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
    }
    // 16 bytes: the group's 12 and 4 of the next group's.
    static HSV_ROW_INLINE void StoreGroup(std::uint8_t* to, B bytes) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to), bytes);
    }
    static HSV_ROW_INLINE void StoreGroupExactly(std::uint8_t* to, B bytes) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(to), bytes);
        const int last = _mm_extract_epi32(bytes, 2);
        std::memcpy(to + 8, &last, 4);
    }
};

}  // namespace

HSV_ROW_FUNCTION void AdjustRowAvx2(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow,
                                    int firstColumn, int width, const Shifts& shifts) {
    AdjustRowVector<Avx2>(in, out, maskRow, firstColumn, width, shifts);
}

}  // namespace FilterSpace

#endif  // HSV_HAVE_AVX2_ROW
