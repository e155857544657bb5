#include "kernel/filter_core.h"

#include <cmath>
#include <cstring>

#include "platform/host_variable.h"

namespace FilterSpace {

namespace {

// Pending pixels above this are offered to a busy updater with a bounded wait only, so
// a worker is never held up long by another worker's report.
constexpr std::int32_t kProgressWaitThreshold = 10000;
constexpr std::int32_t kProgressWaitMilliseconds = 10;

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
    s.hue = static_cast<double>(hue - 180);
    s.saturation = (saturation - 500.0) / 500.0;
    s.value = (value - 500.0) / 500.0;
    s.neutral = hue == 180 && saturation == 500 && value == 500;
    return s;
}

void AdjustPixel(const std::uint8_t* in, std::uint8_t* out, const Shifts& shifts) {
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
    if (max != min) {
        double h;
        if (max == r) {
            h = ((g - b) * 60.0) / (max - min);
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
            if (h2 >= 360.0) h2 = 0.0;
        }

        if (s2 != 0.0) {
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
        for (int i = 0; i < width; ++i) AdjustPixel(in + 3 * i, out + 3 * i, shifts);
        return;
    }
    for (int i = 0; i < width; ++i) {
        const int x = firstColumn + i;
        if ((maskRow[x >> 3] >> (x & 7)) & 1) {
            if (shifts.neutral)
                std::memmove(out + 3 * i, in + 3 * i, 3);
            else
                AdjustPixel(in + 3 * i, out + 3 * i, shifts);
        }
    }
}

bool FilterCore(filtersettings* settings, std::int32_t sx, std::int32_t sy, std::int32_t sw, std::int32_t sh,
                Semaphore* updater) {
    if (settings == nullptr) return false;
    const filtersettings& f = *settings;
    if (f.InData == 0 || f.OutData == 0) return false;
    if (f.Width < 1 || f.Height < 1) return false;
    if (f.InChannelCount != f.OutChannelCount) return false;

    const std::int32_t x0 = sx < 0 ? 0 : sx > f.Width - 1 ? f.Width - 1 : sx;
    const std::int32_t y0 = sy < 0 ? 0 : sy > f.Height - 1 ? f.Height - 1 : sy;
    const std::int32_t w = sw < 1 ? f.Width - x0 : (sw < f.Width - x0 ? sw : f.Width - x0);
    const std::int32_t h = sh < 1 ? f.Height - y0 : (sh < f.Height - y0 ? sh : f.Height - y0);

    const Shifts shifts = MakeShifts(f.Hue, f.Saturation, f.Value);
    const std::int64_t maskRowBytes = (static_cast<std::int64_t>(f.Width) + 7) / 8;
    const std::uint8_t* maskRow =
        f.MaskData == 0 ? nullptr : reinterpret_cast<const std::uint8_t*>(f.MaskData) + y0 * maskRowBytes;

    const auto* in = reinterpret_cast<const std::uint8_t*>(f.InData) + static_cast<std::int64_t>(y0) * f.InStride +
                     static_cast<std::int64_t>(x0) * f.InChannelCount;
    auto* out = reinterpret_cast<std::uint8_t*>(f.OutData);
    std::int32_t pending = 0;

    for (std::int32_t row = 0; row < h; ++row) {
        AdjustRow(in, out, maskRow, x0, w, shifts);
        in += f.InStride;
        out += f.OutStride;
        if (maskRow != nullptr) maskRow += maskRowBytes;

        pending += w;
        if (f.ProcessingPtr == 0) {
            pending = 0;
        } else if (updater == nullptr) {
            AddToHostVariable(f.ProcessingPtr, pending);
            pending = 0;
        } else if (pending > kProgressWaitThreshold) {
            if (updater->WaitFor(kProgressWaitMilliseconds)) {
                AddToHostVariable(f.ProcessingPtr, pending);
                pending = 0;
                updater->Release();
            }
        } else {
            updater->Wait();
            AddToHostVariable(f.ProcessingPtr, pending);
            pending = 0;
            updater->Release();
        }

        if (f.KillSignal != 0 && LoadHostVariable(f.KillSignal) != 0) return true;
    }
    return true;
}

}  // namespace FilterSpace
