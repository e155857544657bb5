/*
 * Shifts the hue, saturation and value of pixels by going from RGB to HSV and back in doubles.
 * MakeShifts turns the settings into offsets once; AdjustRow then decides, per row or per masked
 * pixel, whether to copy, leave alone or call AdjustPixel. No state is kept between calls.
 */
#include "kernel/colour_arithmetic.h"

#include <cmath>
#include <cstring>

namespace FilterSpace {

namespace {

inline std::uint8_t ToByte(double channel) {
    // Truncation toward zero, then clamping. The channel is within 0 ... 1 here, so the
    // conversion can never see a value out of range.
    int v = static_cast<int>(channel * 255.0);
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}

inline double Clamp01(double v) { return v < 0.0 ? 0.0 : v > 1.0 ? 1.0 : v; }

}  // namespace

Shifts MakeShifts(std::int32_t hue, std::int32_t saturation, std::int32_t value) {
    Shifts s;
    // In 64 bits: every 32-bit Hue gives its exact difference.
    s.hue = static_cast<double>(static_cast<std::int64_t>(hue) - 180);
    // 0 gives -1, 750 gives 0.5 and 1000 gives +1; subtracting a double keeps extreme settings
    // from overflowing.
    s.saturation = (saturation - 500.0) / 500.0;
    s.value = (value - 500.0) / 500.0;
    s.neutral = hue == 180 && saturation == 500 && value == 500;
    return s;
}

void AdjustPixel(const std::uint8_t* in, std::uint8_t* out, const Shifts& shifts) {
    // All three channels are read before anything is written, so `in` and `out` may be the same
    // pixel.
    const double b = in[0] / 255.0;
    const double g = in[1] / 255.0;
    const double r = in[2] / 255.0;

    double max, min;
    if (r > g) {
        max = r > b ? r : b;
        min = g > b ? b : g;
    } else {
        max = g > b ? g : b;
        min = r > b ? b : r;
    }

    const double s = max == 0.0 ? 0.0 : 1.0 - min / max;
    const double s2 = Clamp01(s + shifts.saturation);
    const double v2 = Clamp01(max + shifts.value);

    double red = v2, green = v2, blue = v2;
    // Grey has no hue and would divide by zero below, so it keeps (v2, v2, v2) whatever the
    // saturation shift.
    if (max != min) {
        double h;
        if (max == r) {
            h = ((g - b) * 60.0) / (max - min);
            // Magenta (red and blue 1, green 0) gives -60, which becomes 300.
            if (g < b) h = h + 360.0;
        } else if (max == g) {
            h = ((b - r) * 60.0) / (max - min) + 120.0;
        } else {
            h = ((r - g) * 60.0) / (max - min) + 240.0;
        }

        double h2 = h + shifts.hue;
        if (h2 < 0.0) h2 += 360.0;
        if (h2 > 360.0) h2 -= 360.0;
        // What the two corrections leave off the circle (exactly 360, or hue settings out
        // of range) goes on it by whole turns: 360 is red.
        if (h2 >= 360.0 || h2 < 0.0) {
            h2 = std::fmod(h2, 360.0);
            if (h2 < 0.0) h2 += 360.0;
            // Adding 360 to a tiny negative remainder can round to 360 itself, which would give
            // sector 6.
            if (h2 >= 360.0) h2 = 0.0;
        }

        if (s2 != 0.0) {
            // The sector, 0 to 5, and the position within it. Pure red with a hue shift of 60 has
            // h2 = 60, so i = 1 and f = 0; with s2 and v2 at 1, p = 0 and q = 1, and the result is
            // yellow.
            const int i = static_cast<int>(std::floor(h2 / 60.0));
            const double f = h2 / 60.0 - i;
            const double p = (1.0 - s2) * v2;
            const double q = (1.0 - f * s2) * v2;
            const double t = (1.0 - (1.0 - f) * s2) * v2;
            switch (i) {
                case 0: red = v2; green = t; blue = p; break;
                case 1: red = q; green = v2; blue = p; break;
                case 2: red = p; green = v2; blue = t; break;
                case 3: red = p; green = q; blue = v2; break;
                case 4: red = t; green = p; blue = v2; break;
                case 5: red = v2; green = p; blue = q; break;
                default: break;
            }
        }
    }

    out[0] = ToByte(blue);
    out[1] = ToByte(green);
    out[2] = ToByte(red);
}

void AdjustRow(const std::uint8_t* in, std::uint8_t* out, const std::uint8_t* maskRow, int firstColumn,
               int width, const Shifts& shifts) {
    if (maskRow == nullptr) {
        if (shifts.neutral) {
            if (in != out) std::memmove(out, in, static_cast<std::size_t>(width) * 3);
            return;
        }
        for (std::ptrdiff_t i = 0; i < width; ++i) AdjustPixel(in + 3 * i, out + 3 * i, shifts);
        return;
    }
    for (std::ptrdiff_t i = 0; i < width; ++i) {
        const std::int64_t x = firstColumn + i;
        // The lowest bit is the first of eight columns: column 10 is bit 2 of byte 1. A clear bit
        // leaves the output pixel unwritten.
        if ((maskRow[x >> 3] >> (x & 7)) & 1) {
            if (shifts.neutral)
                std::memmove(out + 3 * i, in + 3 * i, 3);
            else
                AdjustPixel(in + 3 * i, out + 3 * i, shifts);
        }
    }
}

}  // namespace FilterSpace
