#include "codec/pnm/pnm_layout.h"

#include <cstdint>
#include <string>

#include "codec/common/layout_sizes.h"

namespace hsvadjust {

std::optional<std::string> CheckPnmLayout(const InputBytes& bytes) {
    std::uint8_t magic[2];
    if (!bytes.Read(0, magic, 2) || magic[0] != 'P' || magic[1] < '1' || magic[1] > '6') return std::nullopt;
    const int kind = magic[1] - '0';
    const int numbers = kind == 1 || kind == 4 ? 2 : 3;
    std::uint64_t at = 2;
    std::uint64_t values[3] = {0, 0, 1};
    auto next = [&](std::uint8_t& c) { return bytes.Read(at++, &c, 1); };
    std::uint8_t c = 0;
    auto isSpace = [](std::uint8_t ch) {
        return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r' || ch == '\v' || ch == '\f';
    };
    // The character that ended the previous number counts as the space before this one.
    bool space = false;
    for (int n = 0; n < numbers; ++n) {
        // Whitespace and comments, then digits.
        for (;;) {
            if (!next(c)) return "the file ends inside its header";
            if (c == '#') {
                while (next(c) && c != '\n') {
                }
                space = true;
                continue;
            }
            if (isSpace(c)) {
                space = true;
                continue;
            }
            break;
        }
        if (!space || c < '0' || c > '9') return "its header holds no number where one belongs";
        std::uint64_t v = 0;
        while (c >= '0' && c <= '9') {
            v = v * 10 + (c - '0');
            if (v > 0xffffffffu) return "its header holds a number too large for a size";
            if (!next(c)) break;
        }
        values[n] = v;
        space = isSpace(c);
    }
    if (values[0] == 0 || values[1] == 0) return "its header gives a width or height of 0";
    if (numbers == 3 && (values[2] == 0 || values[2] > 65535)) return "its header gives a maximum value outside 1 to 65535";
    const std::uint64_t channels = kind == 3 || kind == 6 ? 3 : 1;
    if (kind <= 3) {
        // Plain text: a sample is at least one digit, and white space stands between two
        // in P2 and P3 (P1's pixels need none). libvips' reader makes up the rows that are
        // not there, a few bytes at a time: a file too short for its rows is cut.
        const std::uint64_t samples = SaturatingMulAdd(SaturatingMulAdd(values[0], values[1], 0), channels, 0);
        const std::uint64_t needed =
            kind == 1 ? SaturatingMulAdd(samples, 1, at) : SaturatingMulAdd(samples, 2, at - 1);
        if (needed > bytes.size())
            return "its " + std::to_string(values[0]) + "x" + std::to_string(values[1]) + " pixels need at least " +
                   ByteCount(needed) + " bytes, the file has " + std::to_string(bytes.size());
        return std::nullopt;
    }
    const std::uint64_t rowBytes = kind == 4 ? (values[0] + 7) / 8 : values[0] * channels * (values[2] > 255 ? 2 : 1);
    const std::uint64_t needed = SaturatingMulAdd(rowBytes, values[1], at);
    if (needed > bytes.size())
        return "its " + std::to_string(values[0]) + "x" + std::to_string(values[1]) + " pixels need " +
               ByteCount(needed) + " bytes, the file has " + std::to_string(bytes.size());
    return std::nullopt;
}

}  // namespace hsvadjust
