/*
 * Tells lossless from lossy WebP by walking the RIFF chunk headers to the first image chunk; a
 * failed read, or 64 headers without one, counts as not lossless.
 */
#include "codec/webp/webp_settings.h"

#include <cstdint>
#include <cstring>

#include "codec/byte_order.h"

namespace hsvadjust {

bool IsLosslessWebp(const InputBytes& bytes) {
    if (!StartsWith(bytes, "RIFF", 4) || !StartsWith(bytes, "WEBP", 4, 8)) return false;
    std::uint64_t at = 12;
    for (int chunks = 0; chunks < 64; ++chunks) {
        std::uint8_t head[8];
        if (!bytes.Read(at, head, 8)) return false;
        const std::uint32_t size = Le32(head + 4);
        if (std::memcmp(head, "VP8L", 4) == 0) return true;
        if (std::memcmp(head, "VP8 ", 4) == 0) return false;
        // A frame of an animation holds its image chunks after 16 bytes of placement.
        if (std::memcmp(head, "ANMF", 4) == 0) {
            at += 8 + 16;
            continue;
        }
        // The sum is 64-bit, so a huge size cannot wrap; a size of 5 steps 8 + 5 + 1 = 14 bytes.
        at += 8 + std::uint64_t{size} + (size & 1);
    }
    return false;
}

}  // namespace hsvadjust
