// The vector row function written once for any register width: the chunks, the three
// stages and the bytes, the same IEEE double operations in the same order as the scalar
// AdjustPixel, lane by lane, each rounded on its own, every branch taken by lane masks.
// There is no fused multiply-add: FMA is never among the targets, and the project forbids
// contraction anyway.
//
// Included by one file per target (row_avx2.cpp, row_avx512.cpp), which first defines
// HSV_ROW_TARGET (the target attribute's text) and a type V with the target's operations:
// D, a register of V::kLanes doubles (whose +, -, * and / are the compiler's, one IEEE
// operation each, lane by lane); M, a lane mask; B, an integer register with one
// group of four pixels in each 16-byte lane, and the 32-bit integers of the lanes in
// order. Everything here has internal linkage, so that each file has its own copy compiled
// for its own target, and no copy of one target's code can stand in for another's.
//
// A row is taken in chunks of 64 pixels (one word of mask bits), and each chunk goes
// through three stages, each a loop over its groups of kLanes pixels: the channels and
// what follows from them without a division, then the two divisions and the hue on the
// circle, then the sector and the bytes. Short loops of independent groups let the
// processor overlap the long divisions of one group with the work of others, which one
// long dependent chain per group does not (this ran at half the speed). The chunk at the
// end of a row is copied to the stack and padded with black, so that no whole-vector load
// or store reaches past the row, in place and with a separate output alike.
#pragma once

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "kernel/colour_arithmetic.h"

#ifndef HSV_ROW_TARGET
#error "define HSV_ROW_TARGET before including row_vector.h"
#endif
#define HSV_ROW_FUNCTION __attribute__((target(HSV_ROW_TARGET)))
#define HSV_ROW_INLINE __attribute__((target(HSV_ROW_TARGET), always_inline)) inline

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

template <class V>
struct Constants {
    using D = typename V::D;
    D zero, one, c60, c120, c240, c360, below360, negativeZero, tiny, c255, inverseRepeat;
    D hue, saturation, value;
};

template <class V>
HSV_ROW_INLINE Constants<V> MakeConstants(const Shifts& s) {
    Constants<V> k;
    k.zero = V::Set(0.0);
    k.one = V::Set(1.0);
    k.c60 = V::Set(60.0);
    k.c120 = V::Set(120.0);
    k.c240 = V::Set(240.0);
    k.c360 = V::Set(360.0);
    k.below360 = V::Set(0x1.67fffffffffffp+8);  // the double just below 360
    k.negativeZero = V::Set(-0.0);
    k.tiny = V::Set(kTinyDenominator);
    k.c255 = V::Set(255.0);
    k.inverseRepeat = V::Set(kInverseRepeat);
    k.hue = V::Set(s.hue);
    k.saturation = V::Set(s.saturation);
    k.value = V::Set(s.value);
    return k;
}

// v < 0 ? 0 : v > 1 ? 1 : v. V::Max(a, b) is a > b ? a : b and V::Min(a, b) is a < b ? a : b
// (the x86 instructions), so with the constant first each is the scalar comparison, NaN
// and zeros included.
template <class V>
HSV_ROW_INLINE typename V::D Clamp01(typename V::D v, const Constants<V>& k) {
    return V::Min(k.one, V::Max(k.zero, v));
}

// byte / 255.0 of one channel of a group: `pick` repeats the channel's byte of each pixel
// in the three low bytes of its 32-bit lane, as described above.
template <class V>
HSV_ROW_INLINE typename V::D Fraction(typename V::B bytes, typename V::B pick, const Constants<V>& k) {
    return V::ToDouble(V::Shuffle(bytes, pick)) * k.inverseRepeat;
}

// Lanes whose hue the two corrections left off the circle: the scalar code's fmod branch,
// lane by lane. Reached for a shifted hue of exactly 360 and for Hue settings out of range.
template <class V>
HSV_ROW_FUNCTION typename V::D WrapOffCircle(typename V::D h2, unsigned lanes) {
    alignas(64) double h[V::kLanes];
    V::Store(h, h2);
    for (int i = 0; i < V::kLanes; ++i) {
        if (((lanes >> i) & 1) == 0) continue;
        double v = std::fmod(h[i], 360.0);
        if (v < 0.0) v += 360.0;
        if (v >= 360.0) v = 0.0;
        h[i] = v;
    }
    return V::Load(h);
}

// Stage arrays of one chunk: what each stage leaves for the next.
struct Stage {
    alignas(64) double min[kChunk];
    alignas(64) double max[kChunk];        // kTinyDenominator for black
    alignas(64) double numerator[kChunk];  // times 60
    alignas(64) double range[kChunk];      // kTinyDenominator on grey pixels
    alignas(64) double offset[kChunk];
    alignas(64) double v2[kChunk];
    alignas(64) double h2[kChunk];  // on the circle
    alignas(64) double s2[kChunk];  // 0 on grey pixels
};

// First stage, one group (3 * kLanes bytes at `in`, 4 * kLanes readable): the channels as
// byte fractions, largest and smallest, the value after its shift, and the hue's
// numerator, range and offset.
template <class V>
HSV_ROW_INLINE void Channels(const std::uint8_t* in, Stage& stage, int at, const Constants<V>& k) {
    using D = typename V::D;
    const typename V::B bytes = V::LoadGroup(in);
    const D b = Fraction<V>(bytes, V::PerLane(_mm_setr_epi8(0, 0, 0, -1, 3, 3, 3, -1, 6, 6, 6, -1, 9, 9, 9, -1)), k);
    const D g = Fraction<V>(bytes, V::PerLane(_mm_setr_epi8(1, 1, 1, -1, 4, 4, 4, -1, 7, 7, 7, -1, 10, 10, 10, -1)), k);
    const D r = Fraction<V>(bytes, V::PerLane(_mm_setr_epi8(2, 2, 2, -1, 5, 5, 5, -1, 8, 8, 8, -1, 11, 11, 11, -1)), k);

    // The largest and smallest of three values, whichever way a tie goes.
    const D max = V::Max(V::Max(r, g), b);
    const D min = V::Min(V::Min(r, g), b);

    // The first channel equal to max, in the order red, green, blue, decides. The channels
    // are +0 or above, never NaN.
    const typename V::M isRed = V::BitsEqual(max, r);
    const typename V::M isGreen = V::AndNot(isRed, V::BitsEqual(max, g));
    const typename V::M greenBelowBlue = V::BitsGreater(b, g);
    const D numerator = V::Select(V::Select(r - g, b - r, isGreen), g - b, isRed);
    // Red with g >= b adds nothing; x + (-0.0) is x for every x.
    const D offset =
        V::Select(V::Select(k.c240, k.c120, isGreen), V::Select(k.negativeZero, k.c360, greenBelowBlue), isRed);

    V::Store(stage.min + at, min);
    // max is 0 only for black, a grey pixel, whose saturation is never used.
    V::Store(stage.max + at, V::Max(max, k.tiny));
    V::Store(stage.numerator + at, numerator * k.c60);
    V::Store(stage.range + at, V::Max(max - min, k.tiny));
    V::Store(stage.offset + at, offset);
    V::Store(stage.v2 + at, Clamp01<V>(max + k.value, k));
}

// Second stage, one group: the two divisions, the saturation after its shift, the hue and
// its shift onto the circle.
//
// Grey pixels keep (v2, v2, v2) in the scalar code, and so do pixels whose s2 is 0. Both
// come out of the last stage that way when s2 is 0: p, q and t are then each v2 exactly,
// whatever the sector. So grey pixels store s2 = 0, and need no mask after this stage;
// their hue (0 plus the shift) is brought onto the circle like any other, so that every
// sector is 0 to 5.
template <class V>
HSV_ROW_INLINE void HueSaturation(Stage& stage, int at, const Constants<V>& k) {
    using D = typename V::D;
    const D range = V::Load(stage.range + at);
    const typename V::M grey = V::BitsEqual(range, k.tiny);
    const D s = k.one - V::Load(stage.min + at) / V::Load(stage.max + at);
    const D s2 = Clamp01<V>(s + k.saturation, k);
    const D h = V::Load(stage.numerator + at) / range + V::Load(stage.offset + at);

    // h is never -0.0 (a difference of equal channels is +0, and +0 + -0.0 is +0), nor is
    // the hue shift (an integer), nor any sum or difference below of values that are not
    // both -0.0. So h2 < 0 is exactly h2's sign bit, and h2 < 0 or h2 >= 360 is the sign
    // bit or h2 above the double just below 360.
    D h2 = h + k.hue;
    h2 = V::Select(h2, h2 + k.c360, V::SignOf(h2));
    h2 = V::Select(h2, h2 - k.c360, V::BitsGreater(h2, k.c360));
    const typename V::M offCircle = V::Or(V::SignOf(h2), V::BitsGreater(h2, k.below360));
    if (const unsigned lanes = V::LaneBits(offCircle); lanes != 0) h2 = WrapOffCircle<V>(h2, lanes);

    V::Store(stage.h2 + at, h2);
    V::Store(stage.s2 + at, V::ZeroWhere(grey, s2));
}

// channel * 255.0 truncated toward zero, one 32-bit integer per lane.
template <class V>
HSV_ROW_INLINE typename V::B Truncated(typename V::D channel, const Constants<V>& k) {
    return V::Truncate(channel * k.c255);
}

// Third stage, one group: sector, p, q and t, and the group's bytes (each 16-byte lane
// with its four pixels' 12 in bytes 0 to 11). Every candidate (v2, p, q, t) is scaled to a
// byte, and a byte shuffle then takes each channel's from the sector. The saturating
// packs from 32-bit integers to bytes are the clamp to 0 ... 255.
template <class V>
HSV_ROW_INLINE typename V::B Rebuild(const Stage& stage, int at, const Constants<V>& k) {
    using D = typename V::D;
    using B = typename V::B;
    const D h2 = V::Load(stage.h2 + at);
    const D s2 = V::Load(stage.s2 + at);
    const D v2 = V::Load(stage.v2 + at);

    // h2 is on the circle, below 360, so x is below 6 (the largest double below 360 gives
    // 6 - 2^-50): the sector is 0 to 5 and the scalar switch's default is never taken.
    // f = x - i takes the sector as the double floor gives it: the same value as i, but for
    // x = -0.0 (from fmod of a negative whole turn), where f comes out +0 instead of -0;
    // f only enters q and t through 1 - f * s2 and 1 - f, where the two zeros give 1 alike.
    const D x = h2 / k.c60;
    const D sector = V::Floor(x);
    const B i = V::Truncate(sector);
    const D f = x - sector;
    const D p = (k.one - s2) * v2;
    const D q = (k.one - f * s2) * v2;
    const D t = (k.one - (k.one - f) * s2) * v2;

    // Candidate bytes of each lane's four pixels: v2 in bytes 0-3, p in 4-7, q in 8-11, t in
    // 12-15.
    const B candidates = V::Pack(Truncated<V>(v2, k), Truncated<V>(p, k), Truncated<V>(q, k), Truncated<V>(t, k));

    // Per sector, red takes v2 q p p t v2 (codes 0 2 1 1 3 0 for v2 p q t), green the same
    // from sector 4 on, blue from sector 2 on. So output byte 3n + c (pixel n; blue, green,
    // red) takes the code at sector + 2, + 4 or + 0 of that list run on past 5, and then
    // candidate byte 4 * code + n.
    const B spread = V::PerLane(_mm_setr_epi8(0, 0, 0, 4, 4, 4, 8, 8, 8, 12, 12, 12, -1, -1, -1, -1));
    const B channel = V::PerLane(_mm_setr_epi8(2, 4, 0, 2, 4, 0, 2, 4, 0, 2, 4, 0, 0, 0, 0, 0));
    const B codes = V::PerLane(_mm_setr_epi8(0, 8, 4, 4, 12, 0, 0, 8, 4, 4, -1, -1, -1, -1, -1, -1));
    const B pixel = V::PerLane(_mm_setr_epi8(0, 0, 0, 1, 1, 1, 2, 2, 2, 3, 3, 3, -1, -1, -1, -1));
    const B index = V::AddBytes(V::Shuffle(i, spread), channel);
    const B pick = V::AddBytes(V::Shuffle(codes, index), pixel);
    return V::Shuffle(candidates, pick);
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

// The row. A group is read as 4 * kLanes bytes and written as 4 * kLanes bytes, kLanes
// more than its pixels. Inside the row that is harmless: the read reaches the next pixels,
// and the write's extra bytes are the next group's, written right after (the last group
// of a chunk writes exactly its own, since in place the next chunk has not been read
// yet). At the row's end the chunk is copied to `source`, padded with black, and computed
// into `result`. Reading and writing the row itself otherwise spares the copies, whose
// stores the processor cannot hand on to loads that straddle them.
template <class V>
HSV_ROW_FUNCTION void AdjustRowVector(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow,
                                      int firstColumn, int width, const Shifts& shifts) {
    constexpr int kLanes = V::kLanes;
    constexpr int kGroups = kChunk / kLanes;
    constexpr std::uint64_t kGroupBits = (std::uint64_t{1} << kLanes) - 1;
    // The pixels past a chunk that cover the last group's extra bytes.
    constexpr int kOverPixels = (kLanes + 2) / 3;

    // The neutral settings copy; the reference does exactly that.
    if (shifts.neutral) {
        AdjustRow(in, out, maskRow, firstColumn, width, shifts);
        return;
    }
    const Constants<V> k = MakeConstants<V>(shifts);
    alignas(64) std::uint8_t source[kChunk * 3 + kLanes];
    alignas(64) std::uint8_t result[kChunk * 3 + kLanes];
    Stage stage;

    for (int start = 0; start < width; start += kChunk) {
        const int n = std::min(kChunk, width - start);
        const int groups = (n + kLanes - 1) / kLanes;
        const std::size_t bytes = static_cast<std::size_t>(n) * 3;
        const std::uint64_t all = n == kChunk ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
        const std::uint64_t bits =
            maskRow == nullptr ? all : MaskBits(maskRow, static_cast<std::int64_t>(firstColumn) + start, n);
        if (bits == 0) continue;

        const std::uint8_t* from = in + static_cast<std::ptrdiff_t>(start) * 3;
        if (start + kChunk + kOverPixels > width) {
            std::memcpy(source, from, bytes);
            std::memset(source + bytes, 0, sizeof source - bytes);
            from = source;
        }
        // Groups without a selected pixel are skipped by every stage.
        for (int g = 0; g < groups; ++g)
            if ((bits >> (kLanes * g)) & kGroupBits) Channels<V>(from + 3 * kLanes * g, stage, kLanes * g, k);
        for (int g = 0; g < groups; ++g)
            if ((bits >> (kLanes * g)) & kGroupBits) HueSaturation<V>(stage, kLanes * g, k);

        std::uint8_t* to = out + static_cast<std::ptrdiff_t>(start) * 3;
        if (bits == ~std::uint64_t{0}) {
            for (int g = 0; g < kGroups - 1; ++g) V::StoreGroup(to + 3 * kLanes * g, Rebuild<V>(stage, kLanes * g, k));
            V::StoreGroupExactly(to + 3 * kLanes * (kGroups - 1), Rebuild<V>(stage, kChunk - kLanes, k));
            continue;
        }
        for (int g = 0; g < groups; ++g)
            if ((bits >> (kLanes * g)) & kGroupBits)
                V::StoreGroup(result + 3 * kLanes * g, Rebuild<V>(stage, kLanes * g, k));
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

}  // namespace
}  // namespace FilterSpace
