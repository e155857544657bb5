#include "codec/gif/gif_layout.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "codec/byte_order.h"

namespace hsvadjust {

std::optional<std::string> CheckGifLayout(const InputBytes& bytes, bool refuseDamage) {
    if (!refuseDamage || !(StartsWith(bytes, "GIF87a", 6) || StartsWith(bytes, "GIF89a", 6))) return std::nullopt;
    std::uint8_t screen[13];
    if (!bytes.Read(0, screen, sizeof screen)) return std::nullopt;
    const auto palette = [](std::uint8_t flags) -> std::uint64_t { return flags & 0x80 ? 3u << ((flags & 7) + 1) : 0; };
    std::uint64_t at = sizeof screen + palette(screen[10]);
    // The data sub-blocks from `at` on: the bytes they hold (as far as the file goes), and
    // `at` past their terminator.
    const auto subBlocks = [&]() {
        std::uint64_t held = 0;
        for (std::uint8_t n = 0; bytes.Read(at, &n, 1);) {
            const std::uint64_t start = at + 1;
            at = start + n;
            if (n == 0) break;
            held += std::min<std::uint64_t>(n, bytes.size() - start);
        }
        return held;
    };
    for (int frame = 1;;) {
        std::uint8_t introducer = 0;
        if (!bytes.Read(at, &introducer, 1) || introducer == 0x3b) return std::nullopt;
        if (introducer == 0x21) {
            at += 2;
            subBlocks();
            continue;
        }
        // Anything else is for the decoder to judge.
        std::uint8_t image[10];
        if (introducer != 0x2c || !bytes.Read(at, image, sizeof image)) return std::nullopt;
        const std::uint64_t width = Le16(image + 5), height = Le16(image + 7);
        at += sizeof image + palette(image[9]);
        std::uint8_t codeSize = 0;
        if (!bytes.Read(at++, &codeSize, 1)) return std::nullopt;
        const std::uint64_t data = subBlocks();
        // A code is at least codeSize + 1 bits and stands for at most 4096 pixels: the
        // table has 4096 entries, each one pixel longer than an earlier one. libnsgif
        // makes the canvas as large as the frame and fills what the data leaves out, so a
        // few bytes would otherwise cost a whole canvas of made-up pixels. A code size of 0
        // still takes codes of a bit or more; one above 11 leaves the frame undecoded, and
        // libnsgif drops it.
        if (codeSize > 11) {
            ++frame;
            continue;
        }
        const std::uint64_t most = data * 8 / (codeSize + 1u) * 4096;
        if (width * height > most)
            return "its frame " + std::to_string(frame) + " of " + std::to_string(width) + "x" + std::to_string(height) +
                   " pixels has " + std::to_string(data) + " bytes of LZW data, which decode to at most " +
                   std::to_string(most) + " pixels";
        ++frame;
    }
}

}  // namespace hsvadjust
