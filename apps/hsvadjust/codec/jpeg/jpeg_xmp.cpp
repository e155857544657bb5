/*
 * Joins the pieces of one extended XMP packet, found by GUID, into a string. The first matching
 * segment fixes the total length and sizes both the text and a per-byte coverage map; later ones
 * must agree with it and fit inside it. The result is returned only if no byte is left uncovered.
 */
#include "codec/jpeg/jpeg_xmp.h"

#include <cstring>
#include <vector>

#include "codec/byte_order.h"
#include "codec/jpeg/jpeg_segments.h"

namespace hsvadjust {

std::optional<std::string> ReadJpegExtendedXmp(const InputBytes& bytes, const std::string& guid) {
    if (guid.size() != 32) return std::nullopt;
    constexpr std::size_t kPrefix = sizeof kXmpExtensionPrefix;  // with its NUL
    // 35 bytes of prefix, 32 of GUID, then two big-endian 32-bit numbers, full length and offset:
    // the piece starts at byte 75.
    constexpr std::size_t kHead = kPrefix + 32 + 8;
    // The claimed length is checked against the file before anything that size is made.
    std::string joined;
    std::vector<bool> covered;
    std::uint32_t total = 0;
    std::vector<std::uint8_t> segment(65535);
    bool valid = true;
    ForEachJpegSegment(bytes, 4000, [&](const JpegSegment& s) {
        const std::size_t n = s.size;
        if (s.marker != 0xe1 || n <= kHead || !bytes.Read(s.at, segment.data(), n) ||
            std::memcmp(segment.data(), kXmpExtensionPrefix, kPrefix) != 0 ||
            std::memcmp(segment.data() + kPrefix, guid.data(), 32) != 0)
            return true;
        const std::uint32_t full = Be32(segment.data() + kPrefix + 32);
        const std::uint32_t offset = Be32(segment.data() + kPrefix + 36);
        const std::size_t piece = n - kHead;
        if (joined.empty()) {
            if (full == 0 || full > bytes.size()) return valid = false;
            total = full;
            joined.assign(total, '\0');
            covered.assign(total, false);
        }
        // Testing the offset first keeps the subtraction from wrapping: with total 100 and offset
        // 90, a piece of 20 exceeds the 10 left and is refused.
        if (full != total || offset > total || piece > total - offset) return valid = false;
        std::memcpy(joined.data() + offset, segment.data() + kHead, piece);
        // Marked byte by byte because a sum of piece sizes would let a repeated piece hide a gap.
        for (std::size_t i = offset; i < offset + piece; ++i) covered[i] = true;
        return true;
    });
    if (!valid) return std::nullopt;
    if (joined.empty()) return std::nullopt;
    for (const bool c : covered)
        if (!c) return std::nullopt;
    return joined;
}

}  // namespace hsvadjust
