// AVX-512 row function: row_vector's stages on eight doubles per register, lane masks in
// the opmask registers. A group's 24 bytes are handled as two 16-byte lanes of four
// pixels each, so the byte shuffles are the AVX2 ones on 256-bit registers, with one
// lane move in and one out.
#include "kernel/row_avx512.h"

#if defined(HSV_HAVE_AVX512_ROW)

// GCC 12's AVX-512 intrinsics start their results from _mm512_undefined_pd, which its own
// uninitialised-value warning then reports (fixed in GCC 13).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ < 13
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define HSV_ROW_TARGET "avx512f,avx512bw,avx512dq,avx512vl"
#include "kernel/row_vector.h"

namespace FilterSpace {

namespace {

struct Avx512 {
    static constexpr int kLanes = 8;
    using D = __m512d;
    using M = __mmask8;
    using B = __m256i;

    static HSV_ROW_INLINE D Set(double v) { return _mm512_set1_pd(v); }
    static HSV_ROW_INLINE D Load(const double* p) { return _mm512_load_pd(p); }
    static HSV_ROW_INLINE void Store(double* p, D v) { _mm512_store_pd(p, v); }
    static HSV_ROW_INLINE D Min(D a, D b) { return _mm512_min_pd(a, b); }
    static HSV_ROW_INLINE D Max(D a, D b) { return _mm512_max_pd(a, b); }
    static HSV_ROW_INLINE D Floor(D v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }
    static HSV_ROW_INLINE B Truncate(D v) { return _mm512_cvttpd_epi32(v); }
    static HSV_ROW_INLINE D ToDouble(B v) { return _mm512_cvtepi32_pd(v); }

    // By their bits as 64-bit integers, for the reasons row_avx2.cpp gives.
    static HSV_ROW_INLINE M BitsEqual(D a, D b) {
        return _mm512_cmpeq_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b));
    }
    static HSV_ROW_INLINE M BitsGreater(D a, D b) {
        return _mm512_cmpgt_epi64_mask(_mm512_castpd_si512(a), _mm512_castpd_si512(b));
    }
    static HSV_ROW_INLINE M SignOf(D v) { return _mm512_movepi64_mask(_mm512_castpd_si512(v)); }
    static HSV_ROW_INLINE M AndNot(M a, M b) { return static_cast<M>(~a & b); }
    static HSV_ROW_INLINE M Or(M a, M b) { return static_cast<M>(a | b); }
    static HSV_ROW_INLINE unsigned LaneBits(M m) { return m; }
    static HSV_ROW_INLINE D Select(D ifClear, D ifSet, M m) { return _mm512_mask_blend_pd(m, ifClear, ifSet); }
    static HSV_ROW_INLINE D ZeroWhere(M m, D v) { return _mm512_maskz_mov_pd(static_cast<M>(~m), v); }

    static HSV_ROW_INLINE B PerLane(__m128i pattern) { return _mm256_broadcastsi128_si256(pattern); }
    static HSV_ROW_INLINE B Shuffle(B bytes, B pick) { return _mm256_shuffle_epi8(bytes, pick); }
    static HSV_ROW_INLINE B AddBytes(B a, B b) { return _mm256_add_epi8(a, b); }
    static HSV_ROW_INLINE B Pack(B a, B b, B c, B d) {
        return _mm256_packus_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
    }
    // Pixels 0-3 from byte 0 in the low lane, pixels 4-7 from byte 12 in the high one; the
    // reads reach byte 27.
    static HSV_ROW_INLINE B LoadGroup(const std::uint8_t* in) {
        const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
        return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
    }
    // The two lanes' 12 bytes side by side, then 8 bytes of no meaning.
    static HSV_ROW_INLINE B Joined(B bytes) {
        return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7));
    }
    // 32 bytes: the group's 24 and 8 of the next group's.
    static HSV_ROW_INLINE void StoreGroup(std::uint8_t* to, B bytes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(to), Joined(bytes));
    }
    static HSV_ROW_INLINE void StoreGroupExactly(std::uint8_t* to, B bytes) {
        _mm256_mask_storeu_epi8(to, 0x00FFFFFF, Joined(bytes));
    }
};

}  // namespace

HSV_ROW_FUNCTION void AdjustRowAvx512(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow,
                                      int firstColumn, int width, const Shifts& shifts) {
    AdjustRowVector<Avx512>(in, out, maskRow, firstColumn, width, shifts);
}

}  // namespace FilterSpace

#endif  // HSV_HAVE_AVX512_ROW
