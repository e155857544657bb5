/*
 * Rebuilds an extended XMP packet that a JPEG spreads over several APP1 segments. One pass over
 * the markers before the first scan copies each piece with the wanted GUID to its own offset, so
 * pieces may come in any order. The text is returned only if the pieces fill the whole declared
 * length.
 */
#include "jpeg_xmp.h"

#include <cstring>
#include <vector>

#include "byte_order.h"

namespace hsvadjust {

std::optional<std::string> ReadJpegExtendedXmp(const InputBytes& bytes, const std::string& guid) {
    if (guid.size() != 32 || !StartsWith(bytes, "\xff\xd8", 2)) return std::nullopt;
    constexpr std::size_t kPrefix = sizeof kXmpExtensionPrefix;  // with its NUL
    constexpr std::size_t kHead = kPrefix + 32 + 8;
    // The claimed length is checked against the file before anything that size is made.
    std::string joined;
    std::vector<bool> covered;
    std::uint32_t total = 0;
    std::vector<std::uint8_t> segment(65535);
    std::uint64_t at = 2;
    for (int segments = 0; segments < 4000; ++segments) {
        std::uint8_t marker[2];
        if (!bytes.Read(at, marker, 2) || marker[0] != 0xff) break;
        if (marker[1] == 0xff) {
            ++at;
            continue;
        }
        at += 2;
        const std::uint8_t m = marker[1];
        if (m == 0x01 || (m >= 0xd0 && m <= 0xd8)) continue;
        // Metadata segments all come before the first scan.
        if (m == 0xd9 || m == 0xda) break;
        std::uint8_t lengthBytes[2];
        if (!bytes.Read(at, lengthBytes, 2)) break;
        const std::uint16_t length = Be16(lengthBytes);
        if (length < 2) break;
        const std::size_t n = length - 2u;
        // A 16-bit length leaves n at most 65533, so the buffer holds any payload; a piece without
        // data is passed over.
        if (m == 0xe1 && n > kHead && bytes.Read(at + 2, segment.data(), n) &&
            std::memcmp(segment.data(), kXmpExtensionPrefix, kPrefix) == 0 &&
            std::memcmp(segment.data() + kPrefix, guid.data(), 32) == 0) {
            const std::uint32_t full = Be32(segment.data() + kPrefix + 32);
            const std::uint32_t offset = Be32(segment.data() + kPrefix + 36);
            const std::size_t piece = n - kHead;
            if (joined.empty()) {
                if (full == 0 || full > bytes.size()) return std::nullopt;
                total = full;
                joined.assign(total, '\0');
                covered.assign(total, false);
            }
            // The offset is tested first so that total - offset cannot wrap: with total 100 and
            // offset 60, a piece of 50 exceeds the 40 left and is refused.
            if (full != total || offset > total || piece > total - offset) return std::nullopt;
            std::memcpy(joined.data() + offset, segment.data() + kHead, piece);
            for (std::size_t i = offset; i < offset + piece; ++i) covered[i] = true;
        }
        // The length counts its own two bytes, where `at` still stands.
        at += length;
    }
    if (joined.empty()) return std::nullopt;
    // A gap would otherwise come out as NUL bytes.
    for (const bool c : covered)
        if (!c) return std::nullopt;
    return joined;
}

}  // namespace hsvadjust
