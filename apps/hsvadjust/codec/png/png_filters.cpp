// The five PNG filters, each computing its filtered row and its cost in one pass, and
// libpng's choice among them. Kept in one file so that the compiler sees the filters
// beside the loop that calls them.
#include "codec/png/png_filters.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace hsvadjust {
namespace {

// A filtered byte's weight: its distance from zero when read as signed.
inline unsigned Cost(std::uint8_t v) { return v < 128 ? v : 256u - v; }

std::size_t NoneCost(const std::uint8_t* row, std::size_t n) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += Cost(row[i]);
    return sum;
}

std::size_t SubRow(const std::uint8_t* __restrict row, std::size_t n, std::size_t bpp,
                   std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = row[i];
        sum += Cost(out[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - row[i - bpp]);
        sum += Cost(out[i]);
    }
    return sum;
}

std::size_t UpRow(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                  std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        sum += Cost(out[i]);
    }
    return sum;
}

std::size_t AverageRow(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                       std::size_t bpp, std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - (above[i] >> 1));
        sum += Cost(out[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - ((row[i - bpp] + above[i]) >> 1));
        sum += Cost(out[i]);
    }
    return sum;
}

inline int PaethPredictor(int a, int b, int c) {
    const int p = a + b - c;
    const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return (pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c);
}

std::size_t PaethRow(const std::uint8_t* __restrict row, const std::uint8_t* __restrict above, std::size_t n,
                     std::size_t bpp, std::uint8_t* __restrict out) {
    std::size_t sum = 0;
    for (std::size_t i = 0; i < bpp; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - above[i]);
        sum += Cost(out[i]);
    }
    for (std::size_t i = bpp; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(row[i] - PaethPredictor(row[i - bpp], above[i], above[i - bpp]));
        sum += Cost(out[i]);
    }
    return sum;
}

}  // namespace

// Candidates are tried in libpng's order and only a strictly smaller sum replaces the best
// so far, so ties go the way libpng's go.
void FilterRow(const std::uint8_t* row, const std::uint8_t* above, std::size_t n, std::size_t bpp, bool adaptive,
               std::uint8_t* out, std::uint8_t* scratch) {
    std::uint8_t bestType = 0;
    const std::uint8_t* best = row;
    if (adaptive) {
        std::size_t bestSum = NoneCost(row, n);
        std::uint8_t* trial = scratch;
        std::uint8_t* spare = scratch + n;
        auto consider = [&](std::uint8_t type, std::size_t sum) {
            if (sum < bestSum) {
                bestSum = sum;
                bestType = type;
                best = trial;
                std::swap(trial, spare);
            }
        };
        consider(1, SubRow(row, n, bpp, trial));
        consider(2, UpRow(row, above, n, trial));
        consider(3, AverageRow(row, above, n, bpp, trial));
        consider(4, PaethRow(row, above, n, bpp, trial));
    }
    out[0] = bestType;
    std::memcpy(out + 1, best, n);
}

}  // namespace hsvadjust
